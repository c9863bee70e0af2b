/*
 * Checks that TailBuffer keeps only the last `limit` bytes pushed into it, however the bytes are
 * split across pushes. A snapshot can be taken repeatedly with the same result. Snapshots also
 * show a UTF-8 character cut at the front as a replacement character, and drop terminal escape
 * sequences even when one is split across two pushes.
 */
#include "core/process/tail_buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velquin {
namespace {

struct Case {
    const char* name;
    size_t limit;
    std::vector<std::string> pushes;
    std::string expected;
};

TEST(TailBuffer, KeepsTheNewestBytes) {
    // In the multibyte case, limit 3 over the four bytes of two "é" keeps the last three bytes.
    // The leading orphan continuation byte is shown as U+FFFD, followed by the whole second "é".
    const Case cases[] = {
        {"limit 0 keeps nothing", 0, {"abc", "def"}, ""},
        {"trim to limit", 10, {"abcdefghijklmnop"}, "ghijklmnop"},
        {"trim across pushes", 10, {"abcdefgh", "ijklmnop"}, "ghijklmnop"},
        {"exactly the limit survives", 4, {"ab", "cd"}, "abcd"},
        {"nothing written", 8, {}, ""},
        {"cut multibyte char shows replacement", 3, {"\xC3\xA9\xC3\xA9"}, "\xEF\xBF\xBD\xC3\xA9"},
        {"many small pushes", 5, {"a", "b", "c", "d", "e", "f", "g"}, "cdefg"},
    };
    for (const auto& c : cases) {
        TailBuffer tail(c.limit);
        for (const auto& chunk : c.pushes) tail.push(chunk);
        EXPECT_EQ(tail.snapshot(), c.expected) << c.name;
        // A second snapshot must equal the first, so snapshot neither consumes nor alters the kept
        // bytes.
        EXPECT_EQ(tail.snapshot(), c.expected) << c.name << " (second snapshot)";
    }
}

TEST(TailBuffer, AmortisedTrimKeepsExactTailOverManyChunks) {
    TailBuffer tail(1000);
    std::string all;
    for (int i = 0; i < 5000; ++i) {
        std::string chunk = std::to_string(i) + ",";
        tail.push(chunk);
        all += chunk;
    }
    // Pushing "0," through "4999," gives far more than 1000 bytes. The tail must be exactly the
    // last 1000, whatever chunk boundary the cut falls in.
    EXPECT_EQ(tail.snapshot(), all.substr(all.size() - 1000));
}

// The tail goes into error messages shown to users: no colour or title sequence of the
// agent's reaches their terminal, even one written across two reads.
TEST(TailBuffer, SnapshotDropsTerminalEscapes) {
    TailBuffer tail(64);
    tail.push("\x1B[1;31merror\x1B[");
    tail.push("0m: \x1B]0;title\x07no auth\n");
    EXPECT_EQ(tail.snapshot(), "error: no auth\n");
}

}  // namespace
}  // namespace velquin
