/*
 * Drives LineReader over pipes and checks how it splits input into lines and reports over-long,
 * invalid or ended input. read_all turns each result into text until a result that ends reading.
 * The case table pins down line endings and the byte limit, and the later tests cover lines spread
 * over many reads and the pipe size after reading.
 */
#include "core/process/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pipe_feed.h"

namespace velquin {
namespace {

// Feeds `input` through a pipe and renders every reader result as text: the line, or
// <too long>, <invalid utf8>, <end>.
std::vector<std::string> read_all(const std::string& input, size_t max_line) {
    return testing::read_through_pipe(input, [max_line](AwaitablePipe& pipe) -> asio::awaitable<std::vector<std::string>> {
        LineReader reader(pipe, max_line);
        std::vector<std::string> results;
        for (;;) {
            // An empty optional means no whole line is buffered yet, so fill reads more from the
            // pipe and the loop asks again.
            std::optional<LineResult> next = reader.try_next();
            if (!next) {
                co_await reader.fill();
                continue;
            }
            const LineResult& result = *next;
            switch (result.kind) {
                case LineResult::Kind::Line: results.emplace_back(result.line); continue;
                case LineResult::Kind::TooLong: results.push_back("<too long>"); break;
                case LineResult::Kind::InvalidUtf8: results.push_back("<invalid utf8>"); break;
                case LineResult::Kind::ReadError: results.push_back("<read error>"); break;
                case LineResult::Kind::End: results.push_back("<end>"); break;
            }
            // Invalid UTF-8 does not end reading: the bad line is consumed and the next lines
            // still come. Every other non-line result ends the list, so an expected vector stops
            // at the first <too long>, <read error> or <end>.
            if (result.kind != LineResult::Kind::InvalidUtf8) break;
        }
        co_return results;
    });
}

struct Case {
    const char* name;
    std::string input;
    size_t max_line;
    std::vector<std::string> expected;
};

TEST(LineReader, CutsLinesByTheRules) {
    // The limit counts the bytes before the newline, a carriage return included, and only then is
    // one trailing CR stripped. With max_line 4, "abc\r\n" gives "abc" but "abcd\r\n" is five
    // bytes and too long. A last line without a newline is still returned, and a lone trailing CR
    // gives none.
    const Case cases[] = {
        {"lf, crlf, blank and final line", "a\nb\r\n\n  \nlast", 100, {"a", "b", "", "  ", "last", "<end>"}},
        {"one cr removed", "x\r\r\n", 100, {"x\r", "<end>"}},
        {"final lone cr ignored", "a\n\r", 100, {"a", "<end>"}},
        {"lone cr inside a line kept", "a\rb\n", 100, {"a\rb", "<end>"}},
        {"empty input", "", 100, {"<end>"}},
        {"exactly the limit", "abcd\n", 4, {"abcd", "<end>"}},
        {"cr counts towards the limit", "abc\r\n", 4, {"abc", "<end>"}},
        {"one byte over", "abcde\n", 4, {"<too long>"}},
        {"cr makes it one over", "abcd\r\n", 4, {"<too long>"}},
        {"over-long final line", "ok\nabcde", 4, {"ok", "<too long>"}},
        {"final line at the limit", "abcd", 4, {"abcd", "<end>"}},
        {"invalid utf8 is consumed", "\xff\nok\n", 100, {"<invalid utf8>", "ok", "<end>"}},
        {"multibyte utf8", "h\xC3\xA9llo\n", 100, {"h\xC3\xA9llo", "<end>"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_all(c.input, c.max_line), c.expected) << c.name;
    }
}

TEST(LineReader, LongLinesAcrossManyReads) {
    // Each line is over 3 MiB but under the 8 MiB limit, so it arrives across many fills; the
    // second has no newline and ends the input.
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    const std::string input = "first\n" + big + "\n" + big + "tail";
    auto results = read_all(input, 8 * 1024 * 1024);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], "first");
    EXPECT_EQ(results[1], big);
    EXPECT_EQ(results[2], big + "tail");
    EXPECT_EQ(results[3], "<end>");
}

TEST(LineReader, LimitEnforcedOnLinesLargerThanTheBuffer) {
    const std::string at_limit(100000, 'y');
    // Exactly 100000 bytes is accepted; one more byte makes the line too long.
    EXPECT_EQ(read_all(at_limit + "\n", 100000), (std::vector<std::string>{at_limit, "<end>"}));
    EXPECT_EQ(read_all(at_limit + "y\n", 100000), (std::vector<std::string>{"<too long>"}));
}

}  // namespace
}  // namespace velquin

namespace velquin {
namespace {

// Reads every line of what is already in a pipe (written before the reader starts, so
// what each read finds is certain) and returns the pipe's size afterwards.
int pipe_size_after_reading(size_t input_bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // input_bytes bytes in all, the last a newline, so 64 KiB exactly fills a default pipe and the
    // write completes with no reader yet.
    const std::string input = std::string(input_bytes - 1, 'x') + "\n";
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto task = [](int fd) -> asio::awaitable<int> {
        AwaitablePipe pipe(runtime_executor(), fd);
        LineReader reader(pipe, 1 << 20);
        for (;;) {
            std::optional<LineResult> next = reader.try_next();
            if (!next) {
                co_await reader.fill();
            } else if (next->kind != LineResult::Kind::Line) {
                break;
            }
        }
        co_return ::fcntl(pipe.native_handle(), F_GETPIPE_SZ);
    };
    return block_on(task(fds[0]));
}

// An agent that fills its pipe before we read it gets a larger one, so that it can
// write on while we decode; a slow one keeps the default.
TEST(LineReader, APipeTheAgentFillsIsMadeLarger) {
    int probe[2];
    ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
    const int default_size = ::fcntl(probe[0], F_GETPIPE_SZ);
    ::close(probe[0]);
    ::close(probe[1]);
    // The expected sizes assume a 64 KiB default, so elsewhere the test is skipped.
    if (default_size != 64 * 1024) GTEST_SKIP() << "pipes here hold " << default_size << " bytes";
    EXPECT_EQ(pipe_size_after_reading(64 * 1024), 256 * 1024);
    EXPECT_EQ(pipe_size_after_reading(1024), 64 * 1024);
}

}  // namespace
}  // namespace velquin
