/*
 * Holds the class descriptions that value_fields.h's describe() collects, one per defined value
 * class, and puts them to two uses: docstrings on each class's properties and the
 * `_value_classes()` listing that the stub is generated from. add_field_docs looks each class up
 * on the module, so it works only after every class is defined.
 */
#include "python/src/value_fields.h"

#include <deque>

namespace py = pybind11;

namespace velquin::python {

namespace {

// A function-local static, so it is constructed on first use by whichever describe() call comes
// first.
std::deque<ValueClassDescription>& descriptions() {
    static std::deque<ValueClassDescription> classes;  // in the order they were defined
    return classes;
}

}  // namespace

std::map<std::string, Rebuild>& value_rebuilders() {
    static std::map<std::string, Rebuild> rebuilders;
    return rebuilders;
}

namespace value_fields_detail {
void describe(const char* name, const char* doc, std::vector<FieldDescription> fields) {
    descriptions().push_back({name, doc, std::move(fields)});
}
}  // namespace value_fields_detail

void add_field_docs(py::module_& module) {
    for (const ValueClassDescription& cls : descriptions()) {
        py::object type = module.attr(cls.name.c_str());
        // The properties are taken from the type's own dict and their __doc__ set in place; a
        // described field with no such entry raises KeyError.
        py::dict members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
        for (const FieldDescription& field : cls.fields) members[field.name.c_str()].attr("__doc__") = field.doc;
    }
}

void register_value_class_descriptions(py::module_& module) {
    module.def(
        "_value_classes",
        [] {
            py::list classes;
            for (const ValueClassDescription& cls : descriptions()) {
                py::list fields;
                for (const FieldDescription& field : cls.fields) {
                    // Each field becomes a (name, stub type, docstring) tuple, matching the shape
                    // the docstring below promises.
                    fields.append(py::make_tuple(field.name, field.type, field.doc));
                }
                classes.append(py::make_tuple(cls.name, cls.doc, fields));
            }
            return classes;
        },
        "_value_classes()\n--\n\n"
        "Every value class as (name, docstring, [(field, stub type, docstring), ...]), in "
        "the order the module defines them: what the stub's value classes are generated from.");
}

}  // namespace velquin::python
