/*
 * Converts caller-supplied Python objects into plain C++ values: strings, paths, flags, sequences,
 * string lists and dicts, and an optional unsigned 32-bit number. A wrong type is thrown as a
 * ConversionError built by cannot_convert, while a failure inside the Python C API is rethrown as
 * the pending Python exception. read_field in the header turns both into a TypeError that names
 * the record and field. None means absent, empty or false only in the converters that check for
 * it.
 */
#include "python/src/extraction.h"

#include <limits>

namespace py = pybind11;

namespace velquin::python {

// Reads __qualname__ first. If reading it raises, falls back to tp_name, which may carry a module
// prefix such as "numpy.bool_".
std::string python_type_name(py::handle value) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    try {
        return py::str(type.attr("__qualname__"));
    } catch (py::error_already_set&) {
        return Py_TYPE(value.ptr())->tp_name;
    }
}

ConversionError cannot_convert(py::handle value, const char* target) {
    return ConversionError("'" + python_type_name(value) + "' object cannot be converted to '" +
                           target + "'");
}

py::type_error field_type_error(const char* record, const char* field, const std::string& inner) {
    return py::type_error(std::string("failed to extract field ") + record + "." + field + ": " +
                          inner);
}

// Passing the size keeps any embedded NUL characters in the returned std::string.
std::string convert_str(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) throw cannot_convert(value, "PyString");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // Lone surrogates cannot be encoded; report them as this field's failure.
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> convert_optional_str(py::handle value) {
    if (value.is_none()) return std::nullopt;
    return convert_str(value);
}

// A str, or anything without __fspath__, goes to convert_str, so a wrong type fails with the str
// message. PyOS_FSPath may return bytes; those are refused, naming the original value's type.
std::string convert_path(py::handle value) {
    if (PyUnicode_Check(value.ptr()) || !PyObject_HasAttrString(value.ptr(), "__fspath__")) {
        return convert_str(value);
    }
    PyObject* path = PyOS_FSPath(value.ptr());
    if (!path) throw py::error_already_set();
    // Stealing the new reference releases it on every path, including the throw on the next line.
    auto text = py::reinterpret_steal<py::object>(path);
    if (!PyUnicode_Check(path)) throw cannot_convert(value, "PyString");
    return convert_str(text);
}

std::optional<std::string> convert_optional_path(py::handle value) {
    if (value.is_none()) return std::nullopt;
    return convert_path(value);
}

std::vector<std::string> convert_path_list(py::handle value) {
    std::vector<std::string> paths;
    if (value.is_none()) return paths;
    for (const py::object& item : convert_sequence(value)) paths.push_back(convert_path(item));
    return paths;
}

// numpy's scalar boolean is not a bool subclass; accept it by its type name so that numpy
// need not be imported ("numpy.bool_" before numpy 2, "numpy.bool" since).
static bool is_numpy_bool(py::handle value) {
    std::string_view name = Py_TYPE(value.ptr())->tp_name;
    return name == "numpy.bool_" || name == "numpy.bool";
}

// True and False are matched by identity and a numpy boolean by its truth value. Integers, even 0
// and 1, are refused as non-PyBool.
bool convert_flag(py::handle value) {
    if (value.is_none()) return false;
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    if (is_numpy_bool(value)) {
        int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0) throw py::error_already_set();
        return truth == 1;
    }
    throw cannot_convert(value, "PyBool");
}

// Elements are fetched by index through PySequence_GetItem, so a custom sequence's __getitem__
// error surfaces as the pending Python error.
std::vector<py::object> convert_sequence(py::handle value) {
    // A str is a sequence of one-character strings; splitting it is never what was meant.
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
        throw cannot_convert(value, "Sequence");
    }
    Py_ssize_t size = PySequence_Size(value.ptr());
    if (size < 0) throw py::error_already_set();
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PySequence_GetItem(value.ptr(), i);
        if (!item) throw py::error_already_set();
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    return items;
}

std::vector<std::string> convert_str_list(py::handle value) {
    std::vector<std::string> texts;
    if (value.is_none()) return texts;
    for (const py::object& item : convert_sequence(value)) texts.push_back(convert_str(item));
    return texts;
}

// Pairs come out in the dict's insertion order.
EnvPairs convert_str_dict(py::handle value) {
    EnvPairs pairs;
    if (value.is_none()) return pairs;
    if (!PyDict_Check(value.ptr())) throw cannot_convert(value, "PyDict");
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
        pairs.emplace_back(convert_str(key), convert_str(item));
    }
    return pairs;
}

// PyNumber_Index accepts int and any object with __index__, so 3.0 raises TypeError. The -1 check
// with PyErr_Occurred tells a real -1 from a failure. -1 and 4294967296 both raise OverflowError.
std::optional<uint32_t> convert_optional_u32(py::handle value, const char* argument) {
    if (value.is_none()) return std::nullopt;
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        // Name the argument in the TypeError, as for any other malformed argument.
        py::error_already_set error;
        // Errors other than TypeError, such as KeyboardInterrupt, pass through unchanged.
        if (!error.matches(PyExc_TypeError)) throw std::move(error);
        throw py::type_error(std::string("argument '") + argument +
                             "': " + std::string(py::str(error.value())));
    }
    auto integer = py::reinterpret_steal<py::int_>(index);
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || number < 0 || number > std::numeric_limits<uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw py::error_already_set();
    }
    return static_cast<uint32_t>(number);
}

}  // namespace velquin::python
