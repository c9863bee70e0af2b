/*
 * Tests parse_usage_windows and usage_failure_detail. parse_usage_windows reads report text line
 * by line and keeps only lines with a colon followed by a number and a lowercase "% used" marker.
 * Each such line becomes a window: the trimmed text before the first colon, the number and the
 * trimmed text after "resets". usage_failure_detail picks the message shown for an is_error
 * response.
 */
#include "core/account/claude_usage_report.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

using Windows = std::vector<ClaudeUsageWindow>;

}  // namespace

// Declared in velquin rather than the anonymous namespace so gtest finds it through
// argument-dependent lookup and prints windows readably when an EXPECT_EQ on vectors fails.
void PrintTo(const ClaudeUsageWindow& window, std::ostream* out) {
    *out << "{" << window.label << " | " << window.used_percent << " | " << window.resets_at << "}";
}

namespace {

struct ReportCase {
    const char* name;
    const char* report;
    Windows expected;
};

TEST(ParseUsageWindows, ReadsOneWindowPerMatchingLine) {
    // The reset is whatever follows "resets", even when that comes before the marker ("soon, 3%
    // used"). Only lowercase "resets" counts, so "Resets 10" stays label text. The percent is the
    // last word before "% used" and must be a bare number: "~5" fails, "about 40" gives 40.
    const ReportCase cases[] = {
        {"label, percent and reset", "Alpha (beta): 5% used, resets at noon",
         {{"Alpha (beta)", 5.0, "at noon"}}},
        {"no reset", "Gamma: 12.5% used", {{"Gamma", 12.5, ""}}},
        {"last word before the marker", "Delta: about 40% used", {{"Delta", 40.0, ""}}},
        {"100.0", "Week: 100.0% used", {{"Week", 100.0, ""}}},
        {"padded label and reset", "  Session  :  7% used  resets   10:00 (UTC)  ",
         {{"Session", 7.0, "10:00 (UTC)"}}},
        {"reset before the marker", "S: resets soon, 3% used", {{"S", 3.0, "soon, 3% used"}}},
        {"no colon", "Session 5% used", {}},
        {"label ends at the first colon", "Resets 10:00 | Week: 5% used", {{"Resets 10", 5.0, ""}}},
        {"marker before the colon", "5% used: Session", {}},
        {"no space in marker", "Session: 5%used", {}},
        {"capitalised marker", "Session: 5% Used", {}},
        {"word attached to number", "Session: ~5% used", {}},
        {"nothing before marker", "Session: % used", {}},
        {"empty report", "", {}},
        {"free text", "Your plan\n\nnothing to see", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_usage_windows(c.report), c.expected) << c.name;
}

TEST(ParseUsageWindows, KeepsLineOrderAndIgnoresLineEndingStyle) {
    // Lines that do not match, like "noise", are skipped without breaking the order, and a
    // trailing CR on each line is dropped, so CRLF and LF input give identical windows.
    const Windows expected = {{"A", 1.0, "x"}, {"B", 2.0, ""}, {"C", 3.0, "z"}};
    EXPECT_EQ(parse_usage_windows("A: 1% used resets x\nnoise\nB: 2% used\nC: 3% used resets z"),
              expected);
    EXPECT_EQ(parse_usage_windows("A: 1% used resets x\r\nnoise\r\nB: 2% used\r\nC: 3% used resets z\r\n"),
              expected);
}

// Arguments are result, is_error and errors in that order. A non-empty result wins over errors.
// Errors are joined with "; " even when an entry is empty, giving "; b". Only with both empty does
// the function answer "unknown error".
TEST(UsageFailureDetail, PrefersResultThenErrorsThenUnknown) {
    EXPECT_EQ(usage_failure_detail({"boom", true, {"a"}}), "boom");
    EXPECT_EQ(usage_failure_detail({"", true, {"a", "b"}}), "a; b");
    EXPECT_EQ(usage_failure_detail({"", true, {"", "b"}}), "; b");
    EXPECT_EQ(usage_failure_detail({"", true, {}}), "unknown error");
}

}  // namespace
}  // namespace velquin
