#include "core/account/claude_usage_report.h"

#include <optional>

#include "core/account/number_text.h"
#include "core/account/word_split.h"
#include "core/text/utf8.h"

namespace velquin {

namespace {

constexpr std::string_view kUsedMarker = "% used";
constexpr std::string_view kResetsMarker = "resets ";

// Splits the report at line feeds, dropping a carriage return before each; a final line
// without a line feed still counts, an empty report has no lines.
std::vector<std::string_view> report_lines(std::string_view report) {
    std::vector<std::string_view> lines;
    while (!report.empty()) {
        size_t end = report.find('\n');
        std::string_view line = report.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        report.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<ClaudeUsageWindow> parse_window_line(std::string_view line) {
    // Only the first colon separates the label: later colons belong to the statement
    // (a reset time such as "10:00" would otherwise be mistaken for a label end).
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view label_part = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);

    size_t marker = rest.find(kUsedMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> words = split_space(rest.substr(0, marker));
    if (words.empty()) return std::nullopt;
    std::optional<double> percent = parse_decimal_float(words.back());
    if (!percent) return std::nullopt;

    ClaudeUsageWindow window;
    window.label = std::string(trim_unicode_whitespace(label_part));
    window.used_percent = *percent;
    size_t resets = rest.find(kResetsMarker);
    if (resets != std::string_view::npos) {
        window.resets_at = std::string(trim_unicode_whitespace(rest.substr(resets + kResetsMarker.size())));
    }
    return window;
}

}  // namespace

std::vector<ClaudeUsageWindow> parse_usage_windows(std::string_view report) {
    std::vector<ClaudeUsageWindow> windows;
    for (std::string_view line : report_lines(report)) {
        if (auto window = parse_window_line(line)) windows.push_back(std::move(*window));
    }
    return windows;
}

std::string usage_failure_detail(const ClaudeUsageResponse& response) {
    if (!response.result.empty()) return response.result;
    if (response.errors.empty()) return "unknown error";
    std::string joined;
    for (size_t i = 0; i < response.errors.size(); ++i) {
        if (i > 0) joined += "; ";
        joined += response.errors[i];
    }
    return joined;
}

}  // namespace velquin
