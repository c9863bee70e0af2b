// Shared expectations for decoder tests: the parts of an event a case checks. Stored
// events are compared through to_value().
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/events/event_record.h"

namespace velquin {

// Readable failure output for items.
inline void PrintTo(const Item& item, std::ostream* out) {
    *out << "{id=" << item.id << " type=" << item.type << " status=" << item.status
         << " text=" << item.text << " message=" << item.message << " command=" << item.command
         << " output=" << item.aggregated_output << " exit_code="
         << (item.exit_code ? std::to_string(*item.exit_code) : "none") << " raw=" << item.raw
         << " changes=" << item.changes.size() << " tool=" << item.tool
         << " sender=" << item.sender_thread_id << " receivers=" << item.receiver_thread_ids.size()
         << "}";
}

}  // namespace velquin

namespace velquin::testing {

struct Expect {
    std::string type;
    std::string thread_id;
    std::optional<Item> item = std::nullopt;
    std::optional<Usage> usage = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    // For "thread.started": the thread id the payload carries.
    std::optional<std::string> started_thread = std::nullopt;
};

inline void expect_event(const EventValue& got, const Expect& want, std::string_view line,
                         std::string_view run_id) {
    SCOPED_TRACE(std::string(line));
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.run_id, run_id);
    EXPECT_EQ(got.thread_id, want.thread_id);
    EXPECT_EQ(got.raw, line);
    const char* standard = standard_event_type(got.payload);
    EXPECT_EQ(standard ? std::string(standard) : got.type, got.type) << "payload and type disagree";
    if (want.item) {
        ASSERT_NE(got.item(), nullptr);
        EXPECT_EQ(*got.item(), *want.item);
    } else {
        EXPECT_EQ(got.item(), nullptr);
    }
    if (want.usage) {
        ASSERT_NE(got.usage(), nullptr);
        EXPECT_EQ(*got.usage(), *want.usage);
    } else {
        EXPECT_EQ(got.usage(), nullptr);
    }
    if (want.error) {
        ASSERT_NE(got.error(), nullptr);
        EXPECT_EQ(*got.error(), *want.error);
    } else {
        EXPECT_EQ(got.error(), nullptr);
    }
    if (auto* started = std::get_if<ThreadStarted>(&got.payload)) {
        EXPECT_EQ(started->thread_id, want.started_thread.value_or("<missing expectation>"));
    }
}

// An item with the fields most cases set; the rest are filled in by the caller.
inline Item make_item(std::string id, std::string type, std::string status, std::string raw) {
    Item item;
    item.id = std::move(id);
    item.type = std::move(type);
    item.kind = classify_item_type(item.type);
    item.status = std::move(status);
    item.raw = std::move(raw);
    return item;
}

}  // namespace velquin::testing
