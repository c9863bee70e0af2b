#include "python/src/plain_type.h"

#include <deque>
#include <string>

#include <structmember.h>

#include "python/src/module_all.h"

namespace py = pybind11;

namespace velquin::python::plain_detail {

namespace {

// CPython keeps pointers into these for as long as the types live, which is the process:
// the type's full name (tp_name is not copied before Python 3.11) and the method
// definitions behind the property readers.
struct TypeRecord {
    std::string full_name;
    std::deque<std::string> reader_docs;
    std::deque<PyMethodDef> reader_defs;
};

std::deque<TypeRecord>& type_records() {
    static std::deque<TypeRecord> records;
    return records;
}

// Only the module makes instances. The message is the one pybind11 gave for these
// classes, which have no constructor either.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", type->tp_name);
    return nullptr;
}

// A `property` whose getter is a method descriptor of the type: `property` rather than a
// getset descriptor because that is what the pybind11 classes had, and what `help()`,
// `inspect`, the value protocol and callers that look for `property` in `vars(cls)`
// recognise. The descriptor checks the instance's type before the reader runs.
py::object read_only_property(PyTypeObject* type, TypeRecord& record, const PropertyReader& reader) {
    // "name($self, /)" followed by "--" is the text signature inspect.signature reads.
    const std::string& doc = record.reader_docs.emplace_back(std::string(reader.name) + "($self, /)\n--\n\n");
    PyMethodDef& def = record.reader_defs.emplace_back(PyMethodDef{reader.name, reader.read, METH_NOARGS, doc.c_str()});
    py::object getter = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &def));
    if (!getter) throw py::error_already_set();
    py::object property = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr()));
    if (!property) throw py::error_already_set();
    return property;
}

}  // namespace

PyTypeObject* create_type(py::module_& module, const char* name, const char* doc, size_t basic_size,
                          destructor dealloc, const std::vector<PropertyReader>& readers) {
    TypeRecord& record = type_records().emplace_back();
    record.full_name = std::string(py::str(module.attr("__name__"))) + "." + name;

    static PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, offsetof(Header, weak_references), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    // No Py_TPFLAGS_BASETYPE: final, like the module's other classes. No Py_TPFLAGS_HAVE_GC:
    // the held values own no Python object.
    PyType_Spec shape{record.full_name.c_str(), static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT, slots};
    py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(&shape));
    if (!type) throw py::error_already_set();
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());

    for (const PropertyReader& reader : readers) {
        py::object property = read_only_property(type_object, record, reader);
        if (PyObject_SetAttrString(type.ptr(), reader.name, property.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    module.add_object(name, type);
    add_to_all(module, name);
    // The module holds the type for the rest of the process; instances refer to it by
    // this pointer.
    return type_object;
}

PyObject* raise_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace velquin::python::plain_detail
