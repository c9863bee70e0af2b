// The records of the Claude "/usage" query and the parser of its report text. The CLI
// prints a free-form report; the only structure relied on is one window per line of the
// form "<label>: ... <number>% used ... resets <when>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velquin {

struct ClaudeUsageWindow {
    std::string label;
    double used_percent = 0.0;
    std::string resets_at;  // "" when the line names no reset

    bool operator==(const ClaudeUsageWindow&) const = default;
};

struct ClaudeAccountUsage {
    std::string report;  // the reply's "result" text, unchanged
    std::vector<ClaudeUsageWindow> windows;
    std::string raw;  // the whole standard output, lossily decoded and trimmed
};

// The CLI's JSON reply to "/usage".
struct ClaudeUsageResponse {
    std::string result;
    bool is_error = false;
    std::vector<std::string> errors;
};

// One window per report line that states a percentage used after its first colon, in
// line order. Never fails: lines that do not match are skipped.
std::vector<ClaudeUsageWindow> parse_usage_windows(std::string_view report);

// What follows "claude account usage failed: " for a reply with is_error set: the result
// text, else the errors joined with "; ", else "unknown error".
std::string usage_failure_detail(const ClaudeUsageResponse& response);

}  // namespace velquin
