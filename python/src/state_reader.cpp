/*
 * Checks and converts the fields of one dict-shaped state into C++ values, raising TypeError for a
 * wrong type and ValueError for a bad value, each message starting with the field's dotted path.
 * Every typed read goes through field(), which records the key in known_, and finish() compares
 * the dict's own keys against that list, so it is only meaningful after every read of the value
 * has run. An absent field yields the empty value: empty text or list, false, 0.0.
 */
#include "python/src/state_reader.h"

#include <algorithm>

namespace py = pybind11;

namespace velquin::python {

namespace {

// The Python type's __name__, such as "int" or "NoneType", used only for error messages.
std::string type_name_of(py::handle value) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

[[noreturn]] void wrong_type(py::handle value, const std::string& path, const char* expected) {
    throw py::type_error(path + ": expected " + expected + ", got " + type_name_of(value));
}

}  // namespace

StateReader::StateReader(py::handle data, std::string path) : path_(std::move(path)) {
    // path_ is used here because `path` has already been moved from.
    if (!PyDict_Check(data.ptr())) wrong_type(data, path_, "a dict");
    data_ = py::reinterpret_borrow<py::dict>(data);
}

py::handle StateReader::field(const char* key) {
    // The key is recorded even when absent, so finish() lists every field that was asked for,
    // whether or not it was present.
    known_.emplace_back(key);
    return PyDict_GetItemString(data_.ptr(), key);  // borrowed; null when absent
}

std::string StateReader::text_of(py::handle value, const std::string& path) {
    if (!PyUnicode_Check(value.ptr())) wrong_type(value, path, "str");
    Py_ssize_t size = 0;
    // This conversion fails on a lone surrogate; the pending Python error is cleared so the
    // ValueError below is the only one raised.
    const char* bytes = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!bytes) {
        PyErr_Clear();
        throw py::value_error(path + ": text is not valid Unicode (it holds a lone surrogate)");
    }
    return std::string(bytes, static_cast<size_t>(size));
}

long long StateReader::whole_number(py::handle value, const std::string& path) {
    // bool is a subclass of int in Python, so True and False are rejected here explicitly.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) wrong_type(value, path, "int");
    int overflow = 0;
    // overflow becomes nonzero past the long long range, so 2**63 is reported as out of range
    // instead of wrapping.
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) throw py::value_error(path + ": " + std::string(py::str(value)) + " is out of range");
    return number;
}

void StateReader::require_list(py::handle value, const std::string& path) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) wrong_type(value, path, "a list");
}

void StateReader::require_dict(py::handle value, const std::string& path) {
    if (!PyDict_Check(value.ptr())) wrong_type(value, path, "a dict");
}

std::string StateReader::text(const char* key) { return optional_text(key).value_or(std::string()); }

std::optional<std::string> StateReader::optional_text(const char* key) {
    py::handle value = field(key);
    if (!value || value.is_none()) return std::nullopt;
    return text_of(value, path_of(key));
}

std::vector<std::string> StateReader::text_list(const char* key) {
    std::vector<std::string> texts;
    py::handle value = field(key);
    if (!value) return texts;
    std::string path = path_of(key);
    require_list(value, path);
    size_t index = 0;
    // Each element's path carries its index, e.g. "PyOutcome.tags[2]".
    for (py::handle element : value) texts.push_back(text_of(element, path + "[" + std::to_string(index++) + "]"));
    return texts;
}

bool StateReader::flag(const char* key) {
    py::handle value = field(key);
    if (!value) return false;
    if (!PyBool_Check(value.ptr())) wrong_type(value, path_of(key), "bool");
    return value.ptr() == Py_True;
}

double StateReader::number(const char* key) {
    py::handle value = field(key);
    if (!value) return 0.0;
    // ints are accepted and converted, but bools are not.
    bool is_number = PyFloat_Check(value.ptr()) || (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()));
    if (!is_number) wrong_type(value, path_of(key), "a number");
    double number = PyFloat_AsDouble(value.ptr());
    // -1.0 is a valid result, so only a set Python error marks failure, as when an int too large
    // for a double overflows.
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(path_of(key) + ": " + std::string(py::str(value)) + " is too large");
    }
    return number;
}

void StateReader::finish() const {
    std::vector<std::string> unknown;
    for (auto [key, value] : data_) {
        // A non-string key is compared by its repr, so it never matches a known key and is always
        // reported as unknown.
        std::string name = PyUnicode_Check(key.ptr()) ? std::string(py::str(key)) : std::string(py::repr(key));
        if (std::find(known_.begin(), known_.end(), name) == known_.end()) unknown.push_back(name);
    }
    if (unknown.empty()) return;
    std::string known;
    for (const auto& name : known_) known += (known.empty() ? "" : ", ") + name;
    // Only the first unknown key is named; the known fields are listed in the order they were
    // read, e.g. "X: unknown field 'foo' (fields: a, b)".
    throw py::value_error(path_ + ": unknown field '" + unknown.front() + "' (fields: " + known + ")");
}

}  // namespace velquin::python
