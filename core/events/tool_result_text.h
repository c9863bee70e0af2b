// What a tool result says: the text of its content value and an exit code written into
// text as "Exit code N".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"

namespace velquin {

// The text of a tool result's "content": a string as is (with `grok`, a string holding a
// Grok result record yields that record's output), an array of text blocks joined by
// "\n" (empty texts left out; "" if any element is not a text block), otherwise "".
std::string tool_result_text(const std::optional<JsonValue>& content, bool grok);
// The same from the content's JSON text; nullopt means no content.
std::string tool_result_text(std::optional<std::string_view> content_json, bool grok);

// The number after the first "Exit code " in `text`, when it is a 32-bit decimal integer.
std::optional<int32_t> parse_exit_code_text(std::string_view text);

}  // namespace velquin
