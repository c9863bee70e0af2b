/*
 * Extracts the readable text of a tool result's content value and pulls an exit code out of free
 * text. The content may be a plain string, an array of text blocks, or Grok's JSON-wrapped output.
 * The JSON-text overload parses into a local document and hands off to the JsonValue overload.
 * Every view it uses dies with that call, while the returned std::string survives. Failures give
 * "" or nullopt instead of errors.
 */
#include "core/events/tool_result_text.h"

#include <charconv>

#include "core/text/utf8.h"
#include "core/json/json.h"

namespace velquin {
namespace {

// Grok may wrap a tool's output in a JSON string holding {"output": [bytes...],
// "output_for_prompt": "..."}. Returns the text it stands for, or the string itself
// when it is no such record.
std::string grok_result_text(std::string_view text) {
    enum : uint8_t { kOutput, kOutputForPrompt };
    static constexpr JsonKey kKeys[] = {{"output", kOutput}, {"output_for_prompt", kOutputForPrompt}};
    std::string output;
    std::string output_for_prompt;
    auto error = read_json(text, [&](JsonValue root) {
        return root.read_record("GrokResult", kKeys, [&](uint8_t field, JsonValue v) {
            if (field == kOutputForPrompt) return v.read_string(output_for_prompt);
            // Each element must read as a uint8; any other element fails the read, and then the
            // original string is returned.
            return v.read_array([&](JsonValue byte) {
                uint8_t value = 0;
                if (!byte.read_uint8(value)) return false;
                output += static_cast<char>(value);
                return true;
            });
        });
    });
    if (error) return std::string(text);
    // The bytes go through utf8_lossy, so invalid sequences become replacement characters instead
    // of passing through.
    if (!output.empty()) return utf8_lossy(output);
    // output wins over output_for_prompt; when both are empty the wrapper goes unused and the raw
    // string comes back.
    if (!output_for_prompt.empty()) return output_for_prompt;
    return std::string(text);
}

// Joins the non-empty texts of "text" blocks; nullopt when an element is no text block.
std::optional<std::string> joined_text_blocks(JsonValue array) {
    enum : uint8_t { kType, kText };
    static constexpr JsonKey kKeys[] = {{"type", kType}, {"text", kText}};
    std::string joined;
    // Example: texts "a", "" and "b" give "a\nb"; an element that fails the record read fails the
    // whole array, and the caller then gets "".
    bool readable = array.read_array([&](JsonValue element) {
        std::string_view type;
        std::string_view text;
        if (!element.read_record("TextBlock", kKeys, [&](uint8_t field, JsonValue v) {
                return v.read_string_view(field == kType ? type : text);
            })) {
            return false;
        }
        if (type == "text" && !text.empty()) {
            if (!joined.empty()) joined += '\n';
            joined += text;
        }
        return true;
    });
    if (!readable) return std::nullopt;
    return joined;
}

}  // namespace

std::string tool_result_text(const std::optional<JsonValue>& content, bool grok) {
    if (!content) return "";
    std::string_view text;
    switch (content->type()) {
        case JsonType::String:
            content->read_string_view(text);
            // Without grok a string is returned unchanged, even if it holds JSON.
            return grok ? grok_result_text(text) : std::string(text);
        case JsonType::Array:
            return joined_text_blocks(*content).value_or("");
        default:
            return "";
    }
}

std::string tool_result_text(std::optional<std::string_view> content_json, bool grok) {
    if (!content_json) return "";
    // The document holds the parse for this call only; the returned std::string is built before
    // the document goes.
    JsonDocument document(*content_json);
    if (!document.ok()) return "";
    return tool_result_text(std::optional<JsonValue>(document.root()), grok);
}

std::optional<int32_t> parse_exit_code_text(std::string_view text) {
    constexpr std::string_view kMarker = "Exit code ";
    size_t marker = text.find(kMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(marker + kMarker.size());
    size_t run = 0;
    while (run < rest.size() && ((rest[run] >= '0' && rest[run] <= '9') || rest[run] == '-')) ++run;
    if (run == 0) return std::nullopt;
    int32_t code = 0;
    // from_chars also rejects values beyond int32, which gives nullopt.
    auto [end, status] = std::from_chars(rest.data(), rest.data() + run, code);
    // The whole run must be the number: "-" alone, "1-2" or "--1" are not.
    if (status != std::errc() || end != rest.data() + run) return std::nullopt;
    return code;
}

}  // namespace velquin
