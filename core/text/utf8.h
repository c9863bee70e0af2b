// UTF-8 helpers shared by every layer: validation of agent output lines, lenient decoding
// of standard-error bytes and file paths, and trimming of Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace velquin {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF). ASCII runs are checked eight bytes at a time.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing characters of the Unicode White_Space
// property.
std::string_view trim_unicode_whitespace(std::string_view text);

// The same for ASCII white space only (space, tab, LF, VT, FF, CR).
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace velquin
