#include "python/src/module_all.h"

namespace py = pybind11;

namespace velquin::python {

void add_to_all(py::module_& module, const char* name) {
    if (!py::hasattr(module, "__all__")) module.attr("__all__") = py::list();
    module.attr("__all__").cast<py::list>().append(name);
}

namespace {

// `__new__(cls, *args, **kwargs)`: refuses, naming the class as calling it would.
PyObject* refuse_new(PyObject*, PyObject* args, PyObject*) {
    PyObject* cls = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : nullptr;
    const char* name = cls && PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls)->tp_name : "object";
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", name);
    return nullptr;
}

PyMethodDef refuse_new_method = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_new)),
                                 METH_VARARGS | METH_KEYWORDS, "Instances come from the module only."};

}  // namespace

// Instances the module makes are allocated directly (tp_alloc), never through __new__,
// so a refusing __new__ stops only Python from making them. It must be the class's own:
// the inherited one is pybind11's base class's, which allocates an empty instance.
void refuse_new_without_constructor(py::module_& module) {
    py::object refusal = py::reinterpret_steal<py::object>(PyCFunction_New(&refuse_new_method, nullptr));
    if (!refusal) throw py::error_already_set();
    for (py::handle name : module.attr("__all__")) {
        py::object value = module.attr(name);
        if (!PyType_Check(value.ptr())) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
        // A constructor is a method; a class without one has only the slot wrapper that
        // pybind11's init slot gets.
        PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__");
        const bool has_constructor = init != nullptr && !Py_IS_TYPE(init, &PyWrapperDescr_Type);
        const bool own_new = PyDict_GetItemString(type->tp_dict, "__new__") != nullptr;
        if (has_constructor || own_new || PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
            continue;
        }
        value.attr("__new__") = refusal;
    }
}

}  // namespace velquin::python
