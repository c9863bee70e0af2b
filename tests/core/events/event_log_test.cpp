// How a run keeps its events: records in chunks that hold their lines, texts read back
// exactly (escaped ones unescaped), ids stamped in every chunk, and chunks let go when
// the run keeps no events.
#include "core/events/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/events/codex_decoder.h"

namespace velquin {
namespace {

const std::string kRun = "run-1-2";

std::string command_line(size_t n, size_t padding) {
    return R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(n) +
           R"(","type":"command_execution","command":"echo","aggregated_output":")" +
           std::string(padding, 'x') + R"(\n","exit_code":0,"status":"completed"}})";
}

TEST(EventLog, EscapedTextsStayAsWrittenAndReadUnescaped) {
    const std::string line =
        R"({"type":"item\u002ecompleted","item":{"id":"i\"1","type":"agent_message",)"
        R"("text":"caf\u00e9\n\ud83d\ude00","command":"a\\b","status":"completed"}})";
    EventLog log(kRun);
    auto decoded = decode_codex_line(line, log);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const Event& event = *decoded.value();
    EXPECT_EQ(event.kind(), EventKind::ItemCompleted);
    EXPECT_EQ(event.str(EventField::Type), "item.completed");
    EXPECT_EQ(event.str(EventField::Raw), line);  // byte for byte
    EXPECT_EQ(event.str(EventField::ItemId), "i\"1");
    EXPECT_EQ(event.str(EventField::ItemText), "caf\xC3\xA9\n\xF0\x9F\x98\x80");
    EXPECT_EQ(event.str(EventField::ItemCommand), "a\\b");
    EXPECT_TRUE(event.text(EventField::ItemText).escaped);
    EXPECT_FALSE(event.text(EventField::ItemStatus).escaped);
    // Unescaped texts are spans of the stored line, not copies.
    const std::string_view raw = event.text(EventField::Raw).bytes;
    const std::string_view status = event.text(EventField::ItemStatus).bytes;
    EXPECT_TRUE(status.data() >= raw.data() && status.data() + status.size() <= raw.data() + raw.size());
    EXPECT_EQ(event.str(EventField::RunId), kRun);
}

// An event copied on its own reads back exactly as the original, texts written with
// escapes still escaped, whatever its kind and size (texts within 64 KiB keep their places
// in the record's narrow form, larger ones in the full one), and so does a copy of the
// copy: one that outlives its run keeps none of the run's chunks.
TEST(EventLog, AnEventCopiedAloneReadsBackExactly) {
    const std::vector<std::string> lines = {
        R"({"type":"thread.started","thread_id":"T\u0031"})",
        R"({"type":"turn.started"})",
        R"({"type":"item.completed","item":{"id":"i\"1","type":"agent_message","text":"caf\u00e9\n"}})",
        R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[{"path":"a","kind":"add"}],"status":"completed"}})",
        command_line(3, 40),
        command_line(4, 65400),   // about the largest narrow copy
        command_line(5, 70000),   // past it
        R"({"type":"turn.completed","usage":{"input_tokens":5,"cached_input_tokens":2,"output_tokens":7}})",
        R"({"type":"turn.failed","error":{"message":"bo\u006fm"}})",
        R"({"type":"error","message":"lost"})",
        R"({"type":"some.other","x":1})",
    };
    EventLog log(kRun);
    for (const std::string& line : lines) {
        auto decoded = decode_codex_line(line, log);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        const Event& event = *decoded.value();
        const EventPtr copy = copy_event_alone(event);
        EXPECT_EQ(to_value(*copy), to_value(event)) << line;
        EXPECT_EQ(to_value(*copy_event_alone(*copy)), to_value(event)) << line;
        EXPECT_FALSE(copy.owner_before(log.current_chunk()) == false &&
                     log.current_chunk().owner_before(copy) == false)
            << "shares the log's chunk: " << line;
        for (size_t index = 0; index < static_cast<size_t>(EventField::RunId); ++index) {
            const auto field = static_cast<EventField>(index);
            EXPECT_EQ(copy->text(field).escaped, event.text(field).escaped) << line << " field " << index;
        }
    }
}

// A text delta is kept as a record like any item event and reads back as the same value,
// alone or in its log.
TEST(EventLog, ATextDeltaReadsBackAsItself) {
    Item piece;
    piece.id = "msg_1-0";
    piece.type = "agent_message";
    piece.kind = ItemType::AgentMessage;
    piece.text = "caf\xC3\xA9 ";
    EventValue delta = make_event(ItemDelta{piece});
    delta.run_id = kRun;
    delta.thread_id = "T1";
    ASSERT_EQ(delta.type, "item.delta");
    const EventPtr stored = store_event(delta);
    EXPECT_EQ(stored->kind(), EventKind::ItemDelta);
    EXPECT_EQ(stored->str(EventField::Type), "item.delta");
    EXPECT_EQ(to_value(*stored), delta);
    EXPECT_EQ(to_value(*copy_event_alone(*stored)), delta);
}

TEST(EventLog, EventsAcrossChunksKeepTheirTextsAndIds) {
    EventLog log(kRun);
    ASSERT_TRUE(decode_codex_line(R"({"type":"thread.started","thread_id":"T\u0031"})", log).ok());
    std::vector<std::string> lines;
    for (size_t i = 0; i < 3000; ++i) {
        // One line larger than a whole chunk, in the middle.
        lines.push_back(command_line(i, i == 1500 ? EventChunk::kDefaultBytes * 2 : 150));
        auto decoded = decode_codex_line(lines.back(), log);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
    }
    const EventList list = log.to_list();
    ASSERT_EQ(list.size(), 3001u);
    EXPECT_EQ(list.at(0)->str(EventField::ThreadId), "T1");
    size_t index = 0;
    list.for_each([&](const Event& event, const std::shared_ptr<const void>& owner) {
        const EventPtr pinned(owner, &event);
        EXPECT_EQ(list.at(index).get(), &event);
        EXPECT_EQ(event.str(EventField::RunId), kRun);
        EXPECT_EQ(event.str(EventField::ThreadId), "T1");
        if (index > 0) {
            EXPECT_EQ(event.str(EventField::Raw), lines[index - 1]);
            EXPECT_EQ(event.str(EventField::ItemId), "item_" + std::to_string(index - 1));
            EXPECT_EQ(event.exit_code(), 0);
        }
        ++index;
    });
    EXPECT_EQ(index, 3001u);
}

// A run of many chunks reads back whole and in order when kept; each event is whole
// when it is appended either way.
TEST(EventLog, ManyChunksKeptOrNot) {
    for (bool keep : {true, false}) {
        EventLog log(kRun, keep);
        const size_t lines = 2000;
        std::vector<const EventChunk*> chunks;
        for (size_t i = 0; i < lines; ++i) {
            auto decoded = decode_codex_line(command_line(i, 4000), log);
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            ASSERT_EQ((*decoded)->str(EventField::ItemId), "item_" + std::to_string(i));
            if (chunks.empty() || chunks.back() != log.current_chunk().get()) {
                chunks.push_back(log.current_chunk().get());
            }
        }
        EXPECT_GT(chunks.size(), 10u);
        const EventList list = log.to_list();
        ASSERT_EQ(list.size(), keep ? lines : 0u);
        for (size_t i = 0; i < list.size(); i += 97) {
            EXPECT_EQ(list.at(i)->str(EventField::Raw), command_line(i, 4000));
        }
    }
}

TEST(EventLog, ALogThatKeepsNothingLetsFullChunksGo) {
    EventLog log(kRun, /*keep_events=*/false);
    ASSERT_TRUE(decode_codex_line(command_line(0, 100), log).ok());
    std::weak_ptr<EventChunk> first = log.current_chunk();
    EventPtr held(log.current_chunk(), &log.current_chunk()->events()[0]);
    for (size_t i = 1; i < 5000; ++i) ASSERT_TRUE(decode_codex_line(command_line(i, 100), log).ok());
    EXPECT_TRUE(log.to_list().empty());
    EXPECT_FALSE(first.expired()) << "a held event keeps its chunk";
    EXPECT_EQ(held->str(EventField::ItemId), "item_0");
    held.reset();
    EXPECT_TRUE(first.expired());
}

// A line of no events (a Claude line that only sets state) gives an empty range, which
// iterates nothing.
TEST(EventLog, NoValuesStoreNoRecords) {
    EventLog log(kRun);
    const RecordRange stored = log.append_values({});
    EXPECT_TRUE(stored.empty());
    size_t visited = 0;
    for ([[maybe_unused]] const Event& event : stored) ++visited;
    EXPECT_EQ(visited, 0u);
    EXPECT_TRUE(log.to_list().empty());
}

TEST(EventList, GathersEventsFromAnywhereInOrder) {
    EventValue a = make_event(ErrorEvent{"boom"});
    a.run_id = "r1";
    a.raw = "{}";
    EventValue b = make_event(OtherEvent{}, "custom.kind");
    b.thread_id = "T";
    const EventPtr first = store_event(a);
    const EventPtr second = store_event(b);
    EventList list;
    for (const EventPtr& event : {first, second, first}) list.push_back(event);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(to_value(*list.at(0)), a);
    EXPECT_EQ(to_value(*list.at(1)), b);
    EXPECT_EQ(list.at(2).get(), first.get());
    EXPECT_EQ(list.at(1)->str(EventField::Type), "custom.kind");
    EXPECT_EQ(list.at(0)->str(EventField::Error), "boom");
    EXPECT_EQ(list.at(1)->str(EventField::Error), "");
}

}  // namespace
}  // namespace velquin
