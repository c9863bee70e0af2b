// The reason picked out of an agent's standard error: the lines that say what went wrong,
// not the backtrace that follows them nor the warnings before them.
#include "core/errors/failure_reason.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/errors/run_error.h"

namespace velquin {
namespace {

// Reads a recorded standard error file under VELQUIN_FIXTURES_DIR. If the file cannot be opened,
// the failed expectation names it and an empty text is returned, so the case is then compared
// against nothing.
std::string stderr_fixture(const std::string& name) {
    std::ifstream file(std::string(VELQUIN_FIXTURES_DIR) + "/stderr/" + name);
    EXPECT_TRUE(file) << name;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(FailureReason, RecordedStandardErrors) {
    struct Case {
        const char* fixture;
        const char* reason;
    };
    const Case cases[] = {
        // The cause is the second of twelve lines; the last ten are backtrace frames.
        {"codex-0.171-approval-untrusted.txt",
         "Error: approval_policy = \"untrusted\" is no longer supported; remove this setting"},
        // Input over 1,048,576 characters: refused with the reason in standard error only.
        {"codex-0.171-input-too-large.txt",
         "Error: turn/start: turn/start failed: Input exceeds the maximum length of 1048576 characters. "
         "(code -32602), data: {\"input_error_code\":\"input_too_large\",\"max_chars\":1048576,"
         "\"actual_chars\":1100001}"},
    };
    // Each whole file must reduce to exactly its one expected reason, with the surrounding lines
    // and backtrace frames dropped.
    for (const Case& c : cases) EXPECT_EQ(reason_from_stderr(stderr_fixture(c.fixture)), c.reason) << c.fixture;
}

TEST(FailureReason, Lines) {
    struct Case {
        const char* name;
        std::string stderr_text;
        std::string reason;
    };
    // Together these cases fix the ranking: lines reporting an error, such as fatal, ERROR or
    // panicked, win over lines saying something failed or exceeds a limit, and with neither there
    // is no reason at all. Escape colour codes and carriage returns are stripped, a repeated line
    // is kept once, and at most five lines are taken.
    const Case cases[] = {
        {"nothing written", "", ""},
        {"no line reports an error", "Reading prompt from stdin...\nhello\n", ""},
        {"a warning alone is no reason", "WARNING: could not create aliases: refusing\n", ""},
        {"log-level lines", "2026-01-01T00:00:00Z  WARN codex_core: retrying, request failed\n"
                            "2026-01-01T00:00:01Z ERROR codex_core: stream disconnected\n",
         "2026-01-01T00:00:01Z ERROR codex_core: stream disconnected"},
        {"error lines before failure lines", "request failed\nfatal: not a git repository\n",
         "fatal: not a git repository"},
        {"failure lines when no line says error", "input exceeds the limit\ndone\n", "input exceeds the limit"},
        {"a JavaScript stack", "TypeError: x is not a function\n    at f (/a/b.js:1:2)\n    at g (/a/b.js:3:4)\n",
         "TypeError: x is not a function"},
        {"a Rust panic", "thread 'main' panicked at src/main.rs:3:5:\nboom\nnote: run with `RUST_BACKTRACE=1`\n",
         "thread 'main' panicked at src/main.rs:3:5:"},
        {"colours and carriage returns", "\x1b[31mError:\x1b[0m no model\r\n", "Error: no model"},
        {"a line written twice is one reason", "Error: a\nError: a\n", "Error: a"},
        {"at most five lines", "error 1\nerror 2\nerror 3\nerror 4\nerror 5\nerror 6\n",
         "error 1\nerror 2\nerror 3\nerror 4\nerror 5"},
        {"a long line is cut", "Error: " + std::string(2000, 'x'), "Error: " + std::string(993, 'x')},
        {"not inside a character", "Error: " + std::string(992, 'x') + "\u00e9\u00e9", "Error: " + std::string(992, 'x')},
    };
    // The cut keeps at most 1000 bytes: "Error: " is 7 bytes, so 993 x's remain. With 992 x's, the
    // next two-byte é would end at byte 1001, so the cut falls before it at 999.
    for (const Case& c : cases) EXPECT_EQ(reason_from_stderr(c.stderr_text), c.reason) << c.name;
}

TEST(FailureReason, AnExitErrorCarriesIt) {
    // An exit error picks its reason out of the stderr it is given, while message() stays the
    // plain exit text. Stderr with no line reporting an error, like boom, leaves the reason as
    // nullopt.
    RunError error = RunError::exit(1, stderr_fixture("codex-0.171-approval-untrusted.txt"));
    EXPECT_EQ(error.message(), "agent exited with code 1");
    ASSERT_TRUE(error.reason());
    EXPECT_NE(error.reason()->find("no longer supported"), std::string::npos);
    EXPECT_EQ(RunError::exit(3, "boom\n").reason(), std::nullopt);
    // Wrapped errors keep it; an empty reason is none.
    EXPECT_EQ(RunError::process_wrapping("start: ", error).reason(), error.reason());
    EXPECT_EQ(RunError::process("x").with_reason("").reason(), std::nullopt);
    // The reason takes part in equality, so two errors that differ only by it compare unequal.
    EXPECT_NE(RunError::agent(ErrorKind::Claude, "claude turn failed: done").with_reason("why"),
              RunError::agent(ErrorKind::Claude, "claude turn failed: done"));
}

}  // namespace
}  // namespace velquin
