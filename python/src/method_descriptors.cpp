#include "python/src/method_descriptors.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "python/src/panic.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// A method descriptor hands its C function only the instance and the arguments, not the
// method it belongs to, so every re-exposed method gets its own trampoline, told apart by
// a compile-time slot number. Enough slots for every method of the module's classes.
constexpr size_t kSlotCount = 56;

struct Slot {
    PyObject* target = nullptr;  // the pybind11 function, kept alive for the process
    std::string name;
    std::string doc;  // "name($self, ...)\n--\n\n" + docstring, as CPython expects
    PyMethodDef def{};
};

std::array<Slot, kSlotCount> slots;
size_t slots_used = 0;

// Calls the pybind11 function with the instance prepended to the arguments.
PyObject* call_with_self(PyObject* target, PyObject* self, PyObject* const* args,
                         Py_ssize_t positional, PyObject* keyword_names) {
    Py_ssize_t keywords = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;
    std::vector<PyObject*> all;
    all.reserve(static_cast<size_t>(1 + positional + keywords));
    all.push_back(self);
    all.insert(all.end(), args, args + positional + keywords);
    return PyObject_Vectorcall(target, all.data(), static_cast<size_t>(positional + 1),
                               keyword_names);
}

template <size_t N>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t positional,
                     PyObject* keyword_names) {
    return call_with_self(slots[N].target, self, args, positional, keyword_names);
}

using Trampoline = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <size_t... N>
constexpr std::array<Trampoline, sizeof...(N)> make_trampolines(std::index_sequence<N...>) {
    return {&trampoline<N>...};
}

constexpr auto trampolines = make_trampolines(std::make_index_sequence<kSlotCount>());

// The full internal docstring of a pybind11 function: its name, its text signature and
// its docstring, which CPython splits again for the descriptor.
std::string internal_doc(const char* name, py::handle function) {
    std::string doc = name + std::string(py::str(function.attr("__text_signature__")));
    doc += "\n--\n\n";
    py::object text = function.attr("__doc__");
    if (!text.is_none()) doc += std::string(py::str(text));
    return doc;
}

void expose_one(py::handle cls, const char* name) {
    if (slots_used == kSlotCount) throw Panic("too many methods for method descriptors");
    Slot& slot = slots[slots_used];
    // The class dictionary holds pybind11's instancemethod; __func__ is the function.
    py::object function = cls.attr("__dict__")[name].attr("__func__");
    slot.target = function.release().ptr();
    slot.name = name;
    slot.doc = internal_doc(name, slot.target);
    // Casting through void(*)(void) is the sanctioned way to store a fastcall function
    // in a PyMethodDef.
    slot.def = PyMethodDef{slot.name.c_str(),
                           reinterpret_cast<PyCFunction>(
                               reinterpret_cast<void (*)(void)>(trampolines[slots_used])),
                           METH_FASTCALL | METH_KEYWORDS, slot.doc.c_str()};
    ++slots_used;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &slot.def));
    if (!descriptor) throw py::error_already_set();
    // Setting the attribute on the type also refreshes slots such as tp_iter.
    if (PyObject_SetAttrString(cls.ptr(), name, descriptor.ptr()) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace

void expose_as_method_descriptors(py::handle cls, std::initializer_list<const char*> names) {
    for (const char* name : names) expose_one(cls, name);
}

}  // namespace velquin::python
