// Whether one view lies inside another: how shared texts and stored events tell a slice
// of a line they hold from a text of their own.
#pragma once

#include <functional>
#include <string_view>

namespace velquin {

// True when `part` is non-empty and every byte of it lies inside `whole`. Compares
// addresses with std::less_equal, which orders pointers into different objects too.
inline bool lies_within(std::string_view part, std::string_view whole) {
    std::less_equal<const char*> not_after;
    return !part.empty() && not_after(whole.data(), part.data()) &&
           not_after(part.data() + part.size(), whole.data() + whole.size());
}

}  // namespace velquin
