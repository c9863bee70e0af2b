// Small helpers for turning core values into Python values on property reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/events/event_record.h"

namespace velquin::python {

// A str from UTF-8 text (std::string, a shared core text, a literal). Invalid sequences
// become U+FFFD instead of raising, so that reading a property can never fail on odd
// bytes from a child process or the OS.
inline pybind11::str to_py_str(std::string_view text) {
    PyObject* object =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!object) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(object);
}

// A stored event text; escaped texts are unescaped now, when somebody reads them.
inline pybind11::str to_py_str(const StoredText& text) {
    if (!text.escaped) return to_py_str(text.bytes);
    std::string unescaped;
    return to_py_str(text.read(unescaped));
}

template <class Text>
pybind11::object to_py_optional_str(const std::optional<Text>& text) {
    if (!text) return pybind11::none();
    return to_py_str(*text);
}

template <class Text>
pybind11::object to_py_optional_str(const Text* text) {
    if (!text) return pybind11::none();
    return to_py_str(*text);
}

template <class T>
pybind11::object to_py_optional_int(const std::optional<T>& value) {
    if (!value) return pybind11::none();
    return pybind11::int_(*value);
}

template <class Text>
pybind11::list to_py_str_list(const std::vector<Text>& texts) {
    pybind11::list list(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) list[i] = to_py_str(texts[i]);
    return list;
}

// A new list holding one new wrapper object per element. `wrap(i)` builds the C++
// wrapper of element i.
template <class Wrap>
pybind11::list to_py_list(size_t count, Wrap&& wrap) {
    pybind11::list list(count);
    for (size_t i = 0; i < count; ++i) {
        // The new list owns the reference; the slot is empty, so nothing is released.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), pybind11::cast(wrap(i)).release().ptr());
    }
    return list;
}

// A pointer into `owner`'s immutable data that keeps the whole owner alive. Lets a
// nested value class share its parent's data instead of copying it.
template <class T, class Owner>
std::shared_ptr<const T> share_part(const std::shared_ptr<Owner>& owner, const T* part) {
    return std::shared_ptr<const T>(owner, part);
}

}  // namespace velquin::python
