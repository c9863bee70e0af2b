#include "core/errors/failure_reason.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/text/terminal_escapes.h"
#include "core/text/utf8.h"

namespace velquin {

namespace {

// A reason says why in a line or two; more lines than this are a log, not a reason.
constexpr size_t kMaxReasonLines = 5;
// A single line longer than this is cut: a reason stays readable in a message.
constexpr size_t kMaxLineBytes = 1000;

// The first `limit` bytes of `line`, not splitting a UTF-8 sequence.
std::string_view cut(std::string_view line, size_t limit) {
    if (line.size() <= limit) return line;
    while (limit > 0 && (static_cast<unsigned char>(line[limit]) & 0xC0) == 0x80) --limit;
    return line.substr(0, limit);
}

std::string lowered(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view prefix) { return text.starts_with(prefix); });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// "0: <unknown>", "12: std::rt::lang_start", "at Object.<anonymous> (file.js:1:2)", and
// the headings and hints that come with frames.
bool is_backtrace_line(std::string_view line, std::string_view lower) {
    size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits > 0 && digits < line.size() && line[digits] == ':') return true;
    return lower.starts_with("at ") ||
           starts_with_any(lower, {"stack backtrace:", "backtrace:", "location:", "traceback ("}) ||
           contains_any(lower, {"rust_backtrace", "rust_lib_backtrace"});
}

// "WARNING: ...", "warning: ...", "2026-01-01T00:00:00Z WARN codex_core: ...".
bool is_warning_line(std::string_view lower) {
    return starts_with_any(lower, {"warn", "⚠"}) || contains_any(lower, {" warn ", " warning "});
}

// A line that reports an error as such: as its prefix ("Error: ...", "error: ...",
// "fatal: ...", "TypeError: ..."), its log level (" ERROR codex_core: ...") or a panic.
bool is_error_line(std::string_view lower) {
    return starts_with_any(lower, {"error", "fatal", "panic"}) ||
           contains_any(lower, {"error:", " error ", "panicked"});
}

// A line that speaks of a failure without saying "error".
bool speaks_of_failure(std::string_view lower) {
    return contains_any(lower, {"error", "fail", "refus", "not supported", "unsupported", "invalid",
                                "exceed", "denied", "cannot", "can't", "unable", "not found",
                                "no such", "does not exist", "missing"});
}

std::string joined(const std::vector<std::string_view>& lines) {
    std::string text;
    for (std::string_view line : lines) {
        if (!text.empty()) text += '\n';
        text += cut(line, kMaxLineBytes);
    }
    return text;
}

}  // namespace

std::string reason_from_stderr(std::string_view stderr_text) {
    const std::string text = strip_terminal_escapes(stderr_text);
    std::vector<std::string_view> error_lines;
    std::vector<std::string_view> failure_lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = trim_ascii_whitespace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        const std::string lower = lowered(line);
        if (is_backtrace_line(line, lower) || is_warning_line(lower)) continue;
        // The same line written twice (a message and its log record) is one reason.
        auto add = [&](std::vector<std::string_view>& lines) {
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        };
        if (is_error_line(lower)) {
            add(error_lines);
        } else if (speaks_of_failure(lower)) {
            add(failure_lines);
        }
    }
    std::vector<std::string_view>& chosen = error_lines.empty() ? failure_lines : error_lines;
    if (chosen.size() > kMaxReasonLines) chosen.resize(kMaxReasonLines);
    return joined(chosen);
}

}  // namespace velquin
