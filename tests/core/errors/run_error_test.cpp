// RunError: kinds, payloads, display texts and the Python view fields; and the
// shared OS error text.
#include "core/errors/run_error.h"

#include <errno.h>

#include <future>

#include <gtest/gtest.h>

#include "core/errors/os_error.h"
#include "core/errors/result.h"

namespace velquin {
namespace {

// Expected view of one error: the kind text and message that every kind has, plus the code, stderr
// text and line fields that only some kinds fill. An empty brace means the field must be absent.
struct ViewCase {
    const char* name;
    RunError error;
    const char* kind;
    std::string message;
    std::optional<int32_t> code;
    std::optional<std::string> stderr_text;
    std::optional<uint32_t> line;
};

TEST(RunError, KindsMessagesAndViewFields) {
    // Only exit fills code and stderr, kept as given, including a negative code and empty text.
    // Only decode fills line. invalid_request adds the velquin prefix that invalid_request_bare
    // leaves off.
    const ViewCase cases[] = {
        {"prompt required", RunError::prompt_required(), "promptRequired",
         "velquin: prompt or stdin is required", {}, {}, {}},
        {"invalid request",
         RunError::invalid_request("resume all requires resume id or resume last"),
         "invalidRequest",
         "velquin: invalid request: resume all requires resume id or resume last", {}, {}, {}},
        {"invalid request, bare", RunError::invalid_request_bare("unknown sandbox mode: Read-Only"),
         "invalidRequest", "unknown sandbox mode: Read-Only", {}, {}, {}},
        {"exit", RunError::exit(3, "boom\n"), "exit", "agent exited with code 3", 3,
         std::string("boom\n"), {}},
        {"exit by signal", RunError::exit(-1, ""), "exit", "agent exited with code -1", -1,
         std::string(), {}},
        {"decode", RunError::decode(7, "expected value", std::string("{oops")), "decode",
         "decode agent JSONL line 7: expected value", {}, {}, 7u},
        {"codex", RunError::agent(ErrorKind::Codex, "codex turn failed: quota"), "codex",
         "codex turn failed: quota", {}, {}, {}},
        {"claude", RunError::agent(ErrorKind::Claude, "claude said no"), "claude",
         "claude said no", {}, {}, {}},
        {"grok", RunError::agent(ErrorKind::Grok, "grok said no"), "grok", "grok said no", {}, {},
         {}},
        {"cancelled", RunError::cancelled(), "cancelled", "agent run cancelled", {}, {}, {}},
        {"process", RunError::process("No such file or directory (os error 2)"), "process",
         "agent process error: No such file or directory (os error 2)", {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Names the row in any failure, since one loop checks all the rows.
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.error.kind_text(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.stderr_text(), c.stderr_text);
        EXPECT_EQ(c.error.line(), c.line);
    }
}

TEST(RunError, KindTextsInOrder) {
    const char* const expected[] = {"promptRequired", "invalidRequest", "exit",
                                    "decode",         "codex",          "claude",
                                    "grok",           "cancelled",      "process"};
    // Casting 0 to 8 to ErrorKind pins both the nine texts and their order. Inserting or moving an
    // enumerator shifts every later index and fails here.
    for (int i = 0; i < 9; ++i) {
        EXPECT_STREQ(error_kind_text(static_cast<ErrorKind>(i)), expected[i]);
    }
}

TEST(RunError, Payloads) {
    // detail returns the text each factory was given: the request text, the decode message, or the
    // exit's stderr.
    const RunError invalid = RunError::invalid_request("detail");
    EXPECT_EQ(invalid.kind(), ErrorKind::InvalidRequest);
    EXPECT_EQ(invalid.detail(), "detail");

    const RunError decode = RunError::decode(1, "bad", std::string("raw"));
    EXPECT_EQ(decode.raw_line(), std::optional<std::string>("raw"));
    EXPECT_EQ(decode.detail(), "bad");
    // Without the third argument the raw line is absent, not empty.
    EXPECT_FALSE(RunError::decode(1, "bad").raw_line());

    const RunError exit = RunError::exit(2, "tail");
    EXPECT_EQ(exit.detail(), "tail");
    // Exit code 0 still makes an error, and INT32_MIN and 255 pass through unchanged.
    EXPECT_EQ(RunError::exit(0, "").message(), "agent exited with code 0");
    EXPECT_EQ(RunError::exit(INT32_MIN, "").code(), INT32_MIN);
    EXPECT_EQ(RunError::exit(255, "").message(), "agent exited with code 255");
}

TEST(RunError, DecodeLineNumberBounds) {
    EXPECT_EQ(RunError::decode(0, "m").message(), "decode agent JSONL line 0: m");
    // 4294967295 is the largest 32-bit line number and is kept exactly.
    EXPECT_EQ(RunError::decode(4294967295u, "m").line(), 4294967295u);
    // Past 32 bits the view saturates while the message keeps the true number.
    const RunError big = RunError::decode(4294967296ull, "m");
    EXPECT_EQ(big.line(), 4294967295u);
    EXPECT_EQ(big.message(), "decode agent JSONL line 4294967296: m");
}

TEST(RunError, ProcessWrappingNestsDisplayTexts) {
    const RunError inner = RunError::process("Broken pipe (os error 32)");
    // The outer message is the prefix followed by the inner error's whole message, so wrapping one
    // process error in another repeats the process prefix. The wrapper's kind is Process.
    const RunError outer = RunError::process_wrapping("codex app-server: ", inner);
    EXPECT_EQ(outer.kind(), ErrorKind::Process);
    EXPECT_EQ(outer.message(),
              "agent process error: codex app-server: "
              "agent process error: Broken pipe (os error 32)");
    const RunError wrapped_exit = RunError::process_wrapping("x: ", RunError::exit(1, "e"));
    EXPECT_EQ(wrapped_exit.message(), "agent process error: x: agent exited with code 1");
    // An inner exit code is not carried to the wrapper's code field.
    EXPECT_FALSE(wrapped_exit.code());
}

TEST(RunError, BareAndPrefixedInvalidRequestsDiffer) {
    const RunError bare = RunError::invalid_request_bare("unknown approval policy: Never");
    const RunError prefixed = RunError::invalid_request("unknown approval policy: Never");
    EXPECT_EQ(bare.kind(), prefixed.kind());
    EXPECT_NE(bare.message(), prefixed.message());
    // The two share a kind yet compare unequal, so equality looks at more than the kind.
    EXPECT_NE(bare, prefixed);
}

TEST(RunError, CopiesAreEqualValues) {
    const RunError original = RunError::decode(3, "m", std::string("line"));
    RunError copy = original;
    EXPECT_EQ(copy, original);
    // Reassigning the copy leaves the original's message intact.
    copy = RunError::cancelled();
    EXPECT_EQ(original.message(), "decode agent JSONL line 3: m");
    EXPECT_NE(copy, original);
}

TEST(Result, HoldsValueOrError) {
    // Result converts implicitly from a value or from a RunError, and its bool test agrees with
    // ok().
    Result<int> good = 5;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    Result<int> bad = RunError::cancelled();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Cancelled);
    Result<std::string> text = std::string("abc");
    EXPECT_EQ(text->size(), 3u);
    // value() on an rvalue Result still yields the held string.
    EXPECT_EQ(std::move(text).value(), "abc");
}

TEST(OsErrorText, SystemTextThenNumber) {
    // Each text is the system's description followed by the errno in parentheses. The unknown
    // number 100000 shows up in both places.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
    EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
    EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
    EXPECT_EQ(os_error_text(100000), "Unknown error 100000 (os error 100000)");
}

TEST(OsErrorText, ErrorCodes) {
    EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())),
              "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
    // A future_errc code gives just its own message, without the os error suffix.
    const auto future = std::make_error_code(std::future_errc::broken_promise);
    EXPECT_EQ(os_error_text(future), future.message());
}

// The fields that stand behind the display text survive the wrappers that reword it.
TEST(RunErrorFields, OsCauseAndClosedSetSurviveRewording) {
    // with_os_cause stores the errno and program as fields apart from the message.
    // process_wrapping copies them into the wrapper, so they survive the rewording checked below.
    RunError missing = RunError::process("No such file").with_os_cause(ENOENT, "codex", "");
    EXPECT_EQ(missing.os_error(), ENOENT);
    EXPECT_EQ(missing.program(), "codex");
    RunError wrapped = RunError::process_wrapping("start codex app-server: ", missing);
    EXPECT_EQ(wrapped.message(), "agent process error: start codex app-server: agent process error: No such file");
    EXPECT_EQ(wrapped.os_error(), ENOENT);
    EXPECT_EQ(wrapped.program(), "codex");
    // A process error built without a cause has no os_error.
    EXPECT_EQ(RunError::process("lost").os_error(), std::nullopt);

    // unknown_value builds a prefixed invalid request from the set name and the refused value, and
    // records the set name as closed_set.
    RunError refused = RunError::unknown_value("sandbox mode", "wide-open");
    EXPECT_EQ(refused.message(), "velquin: invalid request: unknown sandbox mode: wide-open");
    // shown_bare runs on a copy, so refused keeps its prefix. The bare error drops the prefix from
    // its message but keeps closed_set, and it still compares unequal to refused.
    RunError bare = RunError(refused).shown_bare();
    EXPECT_EQ(bare.message(), "unknown sandbox mode: wide-open");
    EXPECT_EQ(bare.closed_set(), "sandbox mode");
    EXPECT_NE(bare, refused);
}

}  // namespace
}  // namespace velquin
