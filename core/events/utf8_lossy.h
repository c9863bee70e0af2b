// Turning arbitrary bytes into UTF-8 text: every ill-formed sequence becomes U+FFFD,
// one replacement per maximal ill-formed subpart (the Unicode recommendation).
#pragma once

#include <string>
#include <string_view>

namespace velquin {

std::string utf8_lossy(std::string_view bytes);

}  // namespace velquin
