// Unescaping of a JSON string body (the bytes between the quotes) that the parser has
// already accepted. Stored events keep escaped strings as the agent wrote them and
// unescape them only when somebody reads them.
#pragma once

#include <string>
#include <string_view>

namespace velquin {

// Appends the text `body` stands for to `out`. `body` should be a body the JSON parser
// accepted; anything else still ends without reading out of bounds (a malformed escape
// is copied as written, a lone surrogate becomes U+FFFD).
void append_json_unescaped(std::string_view body, std::string& out);

}  // namespace velquin
