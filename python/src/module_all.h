// Every name the module registers is also listed in its `__all__`, in registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

// Appends `name` to the module's `__all__`, creating the list on first use.
void add_to_all(pybind11::module_& module, const char* name);

// Makes `cls.__new__(cls)` raise, as calling the class does, for every class in
// `__all__` that has no constructor: pybind11 refuses only the call, and `__new__` alone
// made an empty instance whose first property read crashed the interpreter. Called once
// every class is registered.
void refuse_new_without_constructor(pybind11::module_& module);

}  // namespace velquin::python

namespace velquin::python {

// A class registered on the module and listed in `__all__`. Classes made this way have
// no constructor unless one is added, so calling them from Python raises TypeError; only
// the module makes instances. They are final, like the module's other types, and use the
// plain `type` metaclass: nothing here needs pybind11's own (it serves static properties
// and subclass checks), and a plain class is what type stubs can describe.
template <class T>
pybind11::class_<T> define_class(pybind11::module_& module, const char* name, const char* doc) {
    pybind11::class_<T> cls(module, name, doc, pybind11::is_final(),
                            pybind11::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)));
    add_to_all(module, name);
    return cls;
}

}  // namespace velquin::python
