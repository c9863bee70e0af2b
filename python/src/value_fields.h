// Each value class described once: one table of fields per class, in the order Python
// shows them, and every field says here, once, its name, its type as the stub writes it,
// its docstring and how it is read from the held value. The getters, the property
// docstrings, the state that to_dict, equality and pickling use (value_protocol.h), and
// the value classes of the stub (scripts/value_stubs.py, through `_value_classes()`) all
// come from these tables.
#pragma once

#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/src/module_all.h"
#include "python/src/plain_type.h"

namespace velquin::python {

// One field of the value class that holds a T. The getter is a captureless lambda taking
// `const T&` and returning a Python object or anything pybind11 can cast, e.g.
// `{"raw", "str", "The whole output line.", [](const PyEvent& s) { return ...; }}`.
template <class T>
class ValueField {
public:
    template <class Get>
    ValueField(const char* name, const char* type, const char* doc, Get get)
        : name_(name), type_(type), doc_(doc), property_(name, get), read_(&read<Get>) {}

    const char* name() const { return name_; }
    const char* type() const { return type_; }
    const char* doc() const { return doc_; }
    // The getter of a plain type's property.
    const PlainProperty<T>& property() const { return property_; }
    // The getter of a pybind11 class's property.
    pybind11::object (*getter() const)(const T&) { return read_; }

private:
    template <class Get>
    static pybind11::object read(const T& self) {
        return pybind11::reinterpret_steal<pybind11::object>(plain_detail::new_reference(Get{}(self)));
    }

    const char* name_;
    const char* type_;
    const char* doc_;
    PlainProperty<T> property_;
    pybind11::object (*read_)(const T&);
};

// What the stub and the docstrings need of a class, kept for every class defined below.
struct FieldDescription {
    std::string name;
    std::string type;
    std::string doc;
};
struct ValueClassDescription {
    std::string name;
    std::string doc;
    std::vector<FieldDescription> fields;
};

namespace value_fields_detail {
void describe(const char* name, const char* doc, std::vector<FieldDescription> fields);

template <class T>
void describe(const char* name, const char* doc, std::span<const ValueField<T>> fields) {
    std::vector<FieldDescription> described;
    for (const ValueField<T>& field : fields) described.push_back({field.name(), field.type(), field.doc()});
    describe(name, doc, std::move(described));
}
}  // namespace value_fields_detail

// The value class `name` as a plain CPython type (plain_type.h), for the classes made once
// per event.
template <class T, size_t N>
void define_plain_value(pybind11::module_& module, const char* name, const char* doc,
                        const ValueField<T> (&fields)[N]) {
    std::vector<PlainProperty<T>> properties;
    for (const ValueField<T>& field : fields) properties.push_back(field.property());
    PlainType<T>::define(module, name, doc, properties);
    value_fields_detail::describe<T>(name, doc, fields);
}

// The value class `name` as a pybind11 class.
template <class T, size_t N>
void define_bound_value(pybind11::module_& module, const char* name, const char* doc,
                        const ValueField<T> (&fields)[N]) {
    pybind11::class_<T> cls = define_class<T>(module, name, doc);
    for (const ValueField<T>& field : fields) cls.def_property_readonly(field.name(), field.getter());
    value_fields_detail::describe<T>(name, doc, fields);
}

// Gives every field's property its docstring; call once every value class is defined.
void add_field_docs(pybind11::module_& module);

// Registers the private `_value_classes()` function, which the stub is generated from.
void register_value_class_descriptions(pybind11::module_& module);

}  // namespace velquin::python
