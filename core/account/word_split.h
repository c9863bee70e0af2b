// Splitting a report line into words at Unicode white space. Reports may separate words
// with any White_Space character (a no-break space before "% used", say), not only ASCII.
#pragma once

#include <string_view>
#include <vector>

namespace velquin {

// The non-empty pieces of `text` between runs of Unicode white space, in order.
std::vector<std::string_view> split_space(std::string_view text);

}  // namespace velquin
