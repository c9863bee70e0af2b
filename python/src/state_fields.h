// Reading a field of a value's state by the C++ type of the member it fills: texts, numbers
// and flags directly, nested values (a usage, a list of file changes, a map of model
// usages) by the field table of their own class. With this, "how a field is read from
// plain data" is the member it fills, named once in the class's table (value_fields.h).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/text/shared_text.h"
#include "python/src/state_reader.h"

namespace velquin::python {

// The reader of a whole `Core` value from its state; set by the table of the class that
// holds one (define_plain_value, define_bound_value).
template <class Core>
struct StateReaderOf {
    inline static Core (*read)(StateReader&) = nullptr;
};

template <class Core>
Core read_value(StateReader& r) {
    // Only a table can set the reader: a missing one is a class defined without a table.
    if (!StateReaderOf<Core>::read) throw std::logic_error("a value read from a state has no field table");
    return StateReaderOf<Core>::read(r);
}

namespace state_fields_detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using type = T; };
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type { using type = T; };
template <class T> struct IsMap : std::false_type {};
template <class T> struct IsMap<std::unordered_map<std::string, T>> : std::true_type { using type = T; };

template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, SharedText>;
template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
}  // namespace state_fields_detail

// The value for a member of type M from the state's field `key` (what `core.*member` is
// assigned).
template <class M>
auto read_member(StateReader& r, const char* key) {
    using namespace state_fields_detail;
    if constexpr (kIsText<M>) {
        return r.text(key);
    } else if constexpr (std::is_same_v<M, bool>) {
        return r.flag(key);
    } else if constexpr (kIsInteger<M>) {
        return r.integer<M>(key);
    } else if constexpr (std::is_floating_point_v<M>) {
        return r.number(key);
    } else if constexpr (IsOptional<M>::value) {
        using Inner = typename IsOptional<M>::type;
        if constexpr (kIsText<Inner>) {
            return r.optional_text(key);
        } else if constexpr (kIsInteger<Inner>) {
            return r.optional_integer<Inner>(key);
        } else {
            return r.optional_record(key, read_value<Inner>);
        }
    } else if constexpr (IsVector<M>::value) {
        using Inner = typename IsVector<M>::type;
        if constexpr (kIsText<Inner>) {
            return r.text_list(key);
        } else {
            return r.list(key, read_value<Inner>);
        }
    } else if constexpr (IsMap<M>::value) {
        return r.map(key, read_value<typename IsMap<M>::type>);
    } else {
        return r.record(key, read_value<M>);
    }
}

}  // namespace velquin::python
