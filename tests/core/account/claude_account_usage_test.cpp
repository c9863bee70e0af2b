/*
 * Tests how the account-usage JSON is decoded and how a finished agent process is turned into a
 * usage result or an error. decode_claude_usage_response treats every member as optional and skips
 * unknown ones. It rejects nulls, wrong types, mixed arrays, duplicate keys, a non-object top
 * level, empty text and trailing content. interpret_claude_usage_output checks the exit status
 * first, then decoding, then the is_error flag. Only when all three pass does it return the report
 * text, the trimmed raw JSON and the windows parsed from the report.
 */
#include "core/account/claude_account_usage.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

// Exit code zero with the second field false; the signal row below pairs -1 with true instead.
const ExitStatus kSuccess{0, false};

TEST(ClaudeUsageResponse, DecodesOrFailsPerMemberRules) {
    // The unknown member "x" is skipped rather than rejected, and the errors array keeps its
    // order.
    auto full = decode_claude_usage_response(R"({"result":"r","is_error":true,"errors":["a","b"],"x":1})");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->result, "r");
    EXPECT_TRUE(full->is_error);
    EXPECT_EQ(full->errors, (std::vector<std::string>{"a", "b"}));

    // An empty object decodes, with result empty and is_error false, because no member is
    // required.
    auto empty = decode_claude_usage_response("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->result, "");
    EXPECT_FALSE(empty->is_error);

    // Every row must fail: a null or wrongly typed member, a non-text array entry, a repeated
    // "result" key, a top-level array, empty text and two concatenated objects.
    const char* rejected[] = {
        R"({"result":null})", R"({"result":5})", R"({"is_error":"true"})", R"({"is_error":null})",
        R"({"errors":null})", R"({"errors":["a",1]})", R"({"errors":"a"})",
        R"({"result":"a","result":"b"})", "[]", "", "{} {}",
    };
    for (const char* text : rejected) EXPECT_FALSE(decode_claude_usage_response(text).ok()) << text;
}

// message is matched as a prefix only, since decode failures carry parser detail after the fixed
// text.
struct OutputCase {
    const char* name;
    ExitStatus status;
    const char* out;
    const char* err;
    const char* kind;
    const char* message;
};

TEST(ClaudeUsageOutput, ClassifiesFailuresInOrder) {
    // Order matters: the first row's stdout is not JSON, yet the nonzero exit is what gets
    // reported. A signalled run is also an "exit" error, with code -1. An is_error failure takes
    // its detail from result, then from the errors joined with "; ", then falls back to "unknown
    // error".
    const OutputCase cases[] = {
        {"exit code", {1, false}, "not json", "  boom \n", "exit", "agent exited with code 1"},
        {"signal", {-1, true}, "", "", "exit", "agent exited with code -1"},
        {"empty output", kSuccess, "", "", "process", "agent process error: decode claude account usage: "},
        {"is_error with result", kSuccess, R"({"is_error":true,"result":"rate limited"})", "", "process",
         "agent process error: claude account usage failed: rate limited"},
        {"is_error with errors", kSuccess, R"({"is_error":true,"result":"","errors":["a","b"]})", "", "process",
         "agent process error: claude account usage failed: a; b"},
        {"is_error bare", kSuccess, R"({"is_error":true})", "", "process",
         "agent process error: claude account usage failed: unknown error"},
    };
    for (const auto& c : cases) {
        auto result = interpret_claude_usage_output(c.status, c.out, c.err);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_STREQ(result.error().kind_text(), c.kind) << c.name;
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << c.name << ": " << result.error().message();
    }
    // The exit error keeps the numeric code and the stderr text trimmed at both ends, so "  boom
    // \n" becomes "boom".
    auto exit = interpret_claude_usage_output({1, false}, "", "  boom \n");
    EXPECT_EQ(exit.error().code(), 1);
    EXPECT_EQ(exit.error().stderr_text(), "boom");
}

TEST(ClaudeUsageOutput, AppendsStderrToDecodeFailures) {
    // When stdout fails to decode, trimmed stderr is appended after ": ", so "\twarn\n" ends the
    // message as ": warn".
    auto result = interpret_claude_usage_output(kSuccess, R"({"result":null})", "\twarn\n");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message().ends_with(": warn")) << result.error().message();
}

TEST(ClaudeUsageOutput, ParsesTheReport) {
    // Whitespace around the JSON is trimmed away for raw. stderr is ignored on success. The JSON
    // escapes become real CR LF characters in report, while raw keeps them escaped.
    const std::string clean = "\n " R"({"result":"Session: 5% used, resets 3pm\r\nWeek: 40% used","is_error":false})" "\n";
    auto result = interpret_claude_usage_output(kSuccess, clean, "ignored");
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->report, "Session: 5% used, resets 3pm\r\nWeek: 40% used");
    EXPECT_EQ(result->raw, R"({"result":"Session: 5% used, resets 3pm\r\nWeek: 40% used","is_error":false})");
    // The line "Session: 5% used, resets 3pm" yields label Session, 5.0 and reset "3pm". The Week
    // line has no "resets", so its reset is empty, and the CR is not left in either field.
    const std::vector<ClaudeUsageWindow> windows = {{"Session", 5.0, "3pm"}, {"Week", 40.0, ""}};
    EXPECT_EQ(result->windows, windows);
}

}  // namespace
}  // namespace velquin
