#include "python/src/value_protocol.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "python/src/conversion.h"
#include "python/src/error_state.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// ---- Which objects are values, and their fields ---------------------------------------

std::vector<PyTypeObject*>& value_types() {
    static std::vector<PyTypeObject*> types;  // types live as long as the module
    return types;
}

// "PyItem", not pybind11's "_velquin.PyItem" of tp_name.
std::string type_name(py::handle object) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()))).attr("__name__"));
}

bool is_value(py::handle object) {
    for (PyTypeObject* type : value_types()) {
        if (Py_TYPE(object.ptr()) == type) return true;
    }
    return false;
}

// The names of a value class's properties in declaration order: its public fields.
const std::vector<std::string>& fields_of(PyTypeObject* type) {
    static std::unordered_map<PyTypeObject*, std::vector<std::string>> cache;
    auto found = cache.find(type);
    if (found != cache.end()) return found->second;
    std::vector<std::string> names;
    for (auto [name, member] : py::reinterpret_borrow<py::dict>(type->tp_dict)) {
        if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) names.push_back(py::str(name));
    }
    return cache.emplace(type, std::move(names)).first->second;
}

// ---- State ----------------------------------------------------------------------------

py::dict state_of(py::handle value);

// Plain data for one property value: values become their state, containers are copied.
py::object plain(py::handle value) {
    if (is_value(value)) return state_of(value);
    if (PyList_Check(value.ptr())) {
        py::list list;
        for (py::handle element : value) list.append(plain(element));
        return list;
    }
    if (PyDict_Check(value.ptr())) {
        py::dict dict;
        for (auto [key, element] : py::reinterpret_borrow<py::dict>(value)) {
            dict[key] = plain(element);
        }
        return dict;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::dict state_of(py::handle value) {
    py::dict state;
    for (const std::string& name : fields_of(Py_TYPE(value.ptr()))) {
        state[name.c_str()] = plain(value.attr(name.c_str()));
    }
    // An error's fields that no property shows: a copy must keep them too, or it would
    // not compare equal to the original.
    if (py::isinstance<PyError>(value)) add_error_fields(state, *value.cast<const PyError&>().error);
    return state;
}

// ---- repr -----------------------------------------------------------------------------

// "PyItem(id='item_1', type='agent_message', text='hi', ...)": every field in declaration
// order, each in full, so that what a repr shows is the whole value: a cut text loses the
// end of an error message, and a field left out looks like one the class does not have.
std::string repr_of(py::handle value) {
    std::string text = type_name(value) + "(";
    bool first = true;
    for (const std::string& name : fields_of(Py_TYPE(value.ptr()))) {
        if (!first) text += ", ";
        first = false;
        text += name + "=" + std::string(py::repr(value.attr(name.c_str())));
    }
    return text + ")";
}

// ---- Hash -----------------------------------------------------------------------------

// A hashable image of a state: lists become tuples, dicts frozensets of their items (the
// order of a map read from the core is not part of the value).
py::object frozen(py::handle value) {
    if (PyList_Check(value.ptr())) {
        py::list elements;
        for (py::handle element : value) elements.append(frozen(element));
        return py::tuple(elements);
    }
    if (PyDict_Check(value.ptr())) {
        py::list items;
        for (auto [key, element] : py::reinterpret_borrow<py::dict>(value)) {
            items.append(py::make_tuple(key, frozen(element)));
        }
        return py::reinterpret_steal<py::object>(PyFrozenSet_New(items.ptr()));
    }
    return py::reinterpret_borrow<py::object>(value);
}

// ---- The methods, as method descriptors ------------------------------------------------

// Runs `body` and turns a C++ or Python exception into a raised Python exception.
template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body().release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyObject* value_repr(PyObject* self, PyObject*) {
    return guarded([&] { return py::str(repr_of(self)); });
}

PyObject* value_eq(PyObject* self, PyObject* other) {
    return guarded([&]() -> py::object {
        if (Py_TYPE(self) != Py_TYPE(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        if (self == other) return py::bool_(true);
        return py::bool_(state_of(self).equal(state_of(other)));
    });
}

PyObject* value_hash(PyObject* self, PyObject*) {
    return guarded([&] { return py::int_(py::hash(frozen(state_of(self)))); });
}

PyObject* value_reduce(PyObject* self, PyObject*) {
    return guarded([&] {
        py::object rebuild = py::module_::import("_velquin").attr("_value_from_state");
        return py::make_tuple(rebuild, py::make_tuple(type_name(self), state_of(self)));
    });
}

PyMethodDef kValueMethods[] = {
    {"__repr__", value_repr, METH_NOARGS, "__repr__($self, /)\n--\n\nReturn repr(self)."},
    {"__eq__", value_eq, METH_O, "__eq__($self, value, /)\n--\n\nReturn self==value."},
    {"__hash__", value_hash, METH_NOARGS, "__hash__($self, /)\n--\n\nReturn hash(self)."},
    {"__reduce__", value_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nHelper for pickle."},
};

void add_methods(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (PyMethodDef& def : kValueMethods) {
        py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &def));
        if (!descriptor) throw py::error_already_set();
        // Setting the attribute on the type also fills the matching slot (tp_repr, ...).
        if (PyObject_SetAttrString(cls.ptr(), def.ml_name, descriptor.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
}

}  // namespace

void add_value_protocol(py::module_& module) {
    for (py::handle name : module.attr("__all__")) {
        std::string text = py::str(name);
        if (text.rfind("Py", 0) != 0) continue;
        py::object cls = module.attr(name);
        value_types().push_back(reinterpret_cast<PyTypeObject*>(cls.ptr()));
        add_methods(cls);
    }
    module.def(
        "_value_state", [](py::handle value) -> py::dict {
            if (!is_value(value)) {
                throw py::type_error("expected a velquin value, got " + type_name(value));
            }
            return state_of(value);
        },
        py::arg("value"),
        "_value_state(value)\n--\n\n"
        "The value's fields as plain data (dicts, lists, str, int, float, bool, None).");
}

}  // namespace velquin::python
