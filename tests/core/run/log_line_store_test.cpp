// A run reads its agent's output straight into its event log: lines are kept where they
// were read, events read back exactly across chunks of every size, and a long line is
// read in linear time without the log keeping the memory it outgrew.
#include "core/run/log_line_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "core/events/codex_decoder.h"
#include "support/pipe_feed.h"

namespace velquin {
namespace {

std::string message_line(size_t n, size_t text_bytes) {
    return R"({"type":"item.completed","item":{"id":"m)" + std::to_string(n) +
           R"(","type":"agent_message","text":")" + std::string(text_bytes, 'x') + R"("}})";
}

std::string thread_line(size_t n) {
    return R"({"type":"thread.started","thread_id":"T)" + std::to_string(n) + R"("})";
}

struct ReadBack {
    size_t lines = 0;
    size_t stored_in_place = 0;  // lines whose event's raw text is where the reader read it
    EventList events;
    std::vector<std::string> raw_texts;  // kept while reading, so chunks let go don't matter
    std::vector<std::string> thread_ids;
};

ReadBack read_into_log(const std::string& input, bool keep_events,
                       std::optional<unsigned> pieces_seed = std::nullopt, size_t max_line = 64 << 20) {
    return testing::read_through_pipe(input, [keep_events, max_line](AwaitablePipe& pipe) -> asio::awaitable<ReadBack> {
        EventLog log("run-1", keep_events);
        log.set_longest_line(max_line);
        LogLineStore store(log);
        LineReader reader(pipe, max_line, store);
        ReadBack back;
        for (;;) {
            std::optional<LineResult> next = reader.try_next();
            if (!next) {
                co_await reader.fill();
                continue;
            }
            if (next->kind != LineResult::Kind::Line) break;
            auto decoded = decode_codex_line(next->line, log, JsonParseMode::ValidUtf8);
            EXPECT_TRUE(decoded.ok()) << decoded.error();
            if (!decoded.ok()) break;
            const Event& event = **decoded;
            ++back.lines;
            if (event.text(EventField::Raw).bytes.data() == next->line.data()) ++back.stored_in_place;
            back.raw_texts.push_back(event.str(EventField::Raw));
            back.thread_ids.push_back(event.str(EventField::ThreadId));
        }
        back.events = log.to_list();
        co_return back;
    }, pieces_seed);
}

// Lines of every size: short ones, one larger than a chunk, one of several MiB that
// outgrows chunk after chunk while it is read; a new thread id now and then, which the
// log copies into the chunk between lines that are already read.
struct Input {
    std::string text;
    std::vector<std::string> lines;
    std::vector<std::string> thread_ids;
};

Input mixed_input() {
    Input input;
    std::string thread = "T0";
    auto add = [&](std::string line, std::string thread_id) {
        input.text += line + "\n";
        input.lines.push_back(std::move(line));
        input.thread_ids.push_back(std::move(thread_id));
    };
    add(thread_line(0), "T0");
    for (size_t i = 0; i < 6000; ++i) {
        if (i % 997 == 0) {
            thread = "T" + std::to_string(i + 1);
            add(thread_line(i + 1), thread);
        }
        const size_t size = i == 2000   ? 3 * EventChunk::kDefaultBytes
                            : i == 4000 ? (5 << 20)
                            : i % 7 == 0 ? 4000
                                         : 150;
        add(message_line(i, size), thread);
    }
    return input;
}

TEST(LogLineStore, EveryLineReadsBackExactlyKeptOrNot) {
    const Input input = mixed_input();
    for (bool keep : {true, false}) {
        const ReadBack back = read_into_log(input.text, keep);
        ASSERT_EQ(back.lines, input.lines.size());
        EXPECT_EQ(back.raw_texts, input.lines);
        EXPECT_EQ(back.thread_ids, input.thread_ids);
        ASSERT_EQ(back.events.size(), keep ? input.lines.size() : 0u);
        size_t index = 0;
        back.events.for_each([&](const Event& event, const std::shared_ptr<const void>&) {
            EXPECT_EQ(event.str(EventField::Raw), input.lines[index]) << index;
            EXPECT_EQ(event.str(EventField::ThreadId), input.thread_ids[index]) << index;
            EXPECT_EQ(event.str(EventField::RunId), "run-1");
            ++index;
        });
    }
}

// Random line sizes, mostly small, now and then far larger than a chunk, written in
// pieces of random sizes: the cuts between reads fall everywhere.
TEST(LogLineStore, RandomLinesInRandomPieces) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<size_t> small(0, 600);
        std::uniform_int_distribution<size_t> large(5000, 700000);
        std::uniform_int_distribution<int> percent(0, 99);
        std::vector<std::string> lines;
        std::vector<std::string> thread_ids;
        std::string text;
        std::string thread;
        for (size_t i = 0; i < 8000; ++i) {
            const int roll = percent(random);
            if (roll == 0) {
                thread = "T" + std::to_string(i);
                lines.push_back(thread_line(i));
            } else {
                lines.push_back(message_line(i, roll == 1 ? large(random) : small(random)));
            }
            thread_ids.push_back(thread);
            text += lines.back() + (roll % 2 == 0 ? "\r\n" : "\n");
        }
        const ReadBack back = read_into_log(text, seed != 3, seed);
        EXPECT_EQ(back.raw_texts, lines) << "seed " << seed;
        EXPECT_EQ(back.thread_ids, thread_ids) << "seed " << seed;
        ASSERT_EQ(back.events.size(), seed != 3 ? lines.size() : 0u);
        size_t index = 0;
        back.events.for_each([&](const Event& event, const std::shared_ptr<const void>&) {
            EXPECT_EQ(event.text(EventField::Raw), lines[index]) << "seed " << seed << " line " << index;
            ++index;
        });
    }
}

TEST(LogLineStore, LinesStayWhereTheyWereRead) {
    const Input input = mixed_input();
    const ReadBack back = read_into_log(input.text, true);
    // Only a line whose record found no room in its chunk is copied: a read can bring more
    // short lines than the log's estimate of recent lines left room for. That is a few
    // in a thousand here (how many depends on where the reads end).
    EXPECT_GT(back.stored_in_place, back.lines * 95 / 100);
}

TEST(LogLineStore, KeptChunksHoldLittleMoreThanTheirEvents) {
    const Input input = mixed_input();
    const ReadBack back = read_into_log(input.text, true);
    std::map<const void*, size_t> capacities;
    back.events.for_each([&](const Event&, const std::shared_ptr<const void>& owner) {
        capacities[owner.get()] = std::static_pointer_cast<const EventChunk>(owner)->capacity();
    });
    size_t kept = 0;
    for (const auto& [chunk, capacity] : capacities) kept += capacity;
    size_t needed = 0;
    for (const std::string& line : input.lines) needed += line.size() + sizeof(Event);
    // The chunks a long line outgrew while it was read are not kept; the one it ended in
    // is at most twice its size, and the rest of it holds later lines.
    EXPECT_LT(kept, needed * 2) << "kept " << kept << " for " << needed;
}

// A line as long as the reader accepts ends in a chunk no larger than it needs, not in
// one twice its size: near the largest accepted length that doubling would pass what a
// chunk's text offsets can reach (a line past 2 GiB failed the run that way).
TEST(LogLineStore, ALineOfTheLongestLengthGetsAChunkItsSize) {
    for (const size_t longest : {size_t{3} << 20, (size_t{3} << 20) + 12345}) {
        std::string line = message_line(0, 0);
        line.insert(line.size() - 3, std::string(longest - line.size(), 'x'));
        ASSERT_EQ(line.size(), longest);
        const ReadBack back = read_into_log(thread_line(0) + "\n" + line + "\n", true, 7, longest);
        ASSERT_EQ(back.lines, 2u);
        EXPECT_EQ(back.raw_texts[1], line);
        size_t largest = 0;
        back.events.for_each([&](const Event&, const std::shared_ptr<const void>& owner) {
            largest = std::max(largest, std::static_pointer_cast<const EventChunk>(owner)->capacity());
        });
        EXPECT_LT(largest, longest + 64 * 1024) << longest;
    }
}

}  // namespace
}  // namespace velquin
