// Each value class described once: one table of fields per class, in the order Python
// shows them, and every field says here, once, its name, its type as the stub writes it,
// its docstring, how it is read from the held value and how it is read back from plain
// data. The getters, the property docstrings, the state that to_dict, equality and
// pickling use (value_protocol.h), the rebuilding of a value from its state
// (value_rebuild.h) and the value classes of the stub (scripts/value_stubs.py, through
// `_value_classes()`) all come from these tables.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/src/module_all.h"
#include "python/src/pack_codec.h"
#include "python/src/plain_type.h"
#include "python/src/state_fields.h"

namespace velquin::python {

// The core value a class's objects hold (`using Core = Usage;` in the class's struct), read
// back from plain data by the class's table; NoCore for the classes whose state has rules
// across fields, which value_rebuild.cpp reads by hand.
struct NoCore {};
template <class T, class = void>
struct CoreOf {
    using type = NoCore;
};
template <class T>
struct CoreOf<T, std::void_t<typename T::Core>> {
    using type = typename T::Core;
};

// One field of the value class that holds a T. The getter is a captureless lambda taking
// `const T&` and returning a Python object or anything pybind11 can cast, e.g.
// `{"raw", "str", "The whole output line.", [](const PyEvent& s) { return ...; }}`.
//
// The last argument says how the field is read back from plain data into the class's core
// value: the member it fills (`&Usage::input_tokens`, read by the member's type), or a
// captureless function `(StateReader&, const char* key, Core&)` for a field that needs
// more. Without one the field is not read back by the table.
template <class T>
class ValueField {
public:
    using Core = typename CoreOf<T>::type;

    template <class Get>
    ValueField(const char* name, const char* type, const char* doc, Get get)
        : name_(name), type_(type), doc_(doc), property_(name, get), read_(&read<Get>) {}

    template <class Get, class M>
    ValueField(const char* name, const char* type, const char* doc, Get get, M Core::*member)
        : ValueField(name, type, doc, get) {
        read_state_ = [member, name](StateReader& r, Core& core) { core.*member = read_member<M>(r, name); };
        pack_ = [member](pack::PackWriter& w, const Core& core, std::string_view raw) {
            pack::write_member(w, core.*member, raw);
        };
        unpack_ = [member](pack::PackReader& r, pack::EventTexts& texts, Core& core) {
            core.*member = pack::read_member<M>(r, texts);
        };
    }

    template <class Get, class Read>
        requires std::is_invocable_v<Read, StateReader&, const char*, Core&>
    ValueField(const char* name, const char* type, const char* doc, Get get, Read read)
        : ValueField(name, type, doc, get) {
        read_state_ = [read, name](StateReader& r, Core& core) { read(r, name, core); };
    }

    const char* name() const { return name_; }
    const char* type() const { return type_; }
    const char* doc() const { return doc_; }
    // The getter of a plain type's property.
    const PlainProperty<T>& property() const { return property_; }
    // The getter of a pybind11 class's property.
    pybind11::object (*getter() const)(const T&) { return read_; }
    // Reads the field from a state into `core`, when the table says how.
    void read_state(StateReader& r, Core& core) const {
        if (read_state_) read_state_(r, core);
    }
    // The compact buffer's form of the field (pack_codec.h); only a field that names its
    // member has one.
    bool packs() const { return static_cast<bool>(pack_); }
    void pack(pack::PackWriter& w, const Core& core, std::string_view raw) const { pack_(w, core, raw); }
    void unpack(pack::PackReader& r, pack::EventTexts& texts, Core& core) const { unpack_(r, texts, core); }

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
    std::function<void(StateReader&, Core&)> read_state_;
    std::function<void(pack::PackWriter&, const Core&, std::string_view)> pack_;
    std::function<void(pack::PackReader&, pack::EventTexts&, Core&)> unpack_;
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

// `_value_from_state(name, state)`'s readers, by class name: the tables add those of the
// classes that hold nothing but their core value, value_rebuild.cpp the others.
using Rebuild = pybind11::object (*)(StateReader&);
std::map<std::string, Rebuild>& value_rebuilders();

namespace value_fields_detail {
void describe(const char* name, const char* doc, std::vector<FieldDescription> fields);

template <class T>
inline std::span<const ValueField<T>> table_of;

// What follows from a core value's fields once they are read (PyItem's kind of item).
template <class T, class Core>
void complete(Core& core) {
    if constexpr (requires { T::complete(core); }) T::complete(core);
}

template <class T>
typename CoreOf<T>::type read_by_table(StateReader& r) {
    typename CoreOf<T>::type core{};
    for (const ValueField<T>& field : table_of<T>) field.read_state(r, core);
    complete<T>(core);
    return core;
}

template <class T>
void pack_by_table(pack::PackWriter& w, const typename CoreOf<T>::type& core, std::string_view raw) {
    for (const ValueField<T>& field : table_of<T>) field.pack(w, core, raw);
}

template <class T>
typename CoreOf<T>::type unpack_by_table(pack::PackReader& r, pack::EventTexts& texts) {
    typename CoreOf<T>::type core{};
    for (const ValueField<T>& field : table_of<T>) field.unpack(r, texts, core);
    complete<T>(core);
    return core;
}

template <class T>
pybind11::object rebuild_by_table(StateReader& r) {
    using Core = typename CoreOf<T>::type;
    return pybind11::cast(T{std::make_shared<const Core>(read_by_table<T>(r))});
}

template <class T>
void describe(const char* name, const char* doc, std::span<const ValueField<T>> fields) {
    std::vector<FieldDescription> described;
    for (const ValueField<T>& field : fields) described.push_back({field.name(), field.type(), field.doc()});
    describe(name, doc, std::move(described));
    using Core = typename CoreOf<T>::type;
    if constexpr (!std::is_same_v<Core, NoCore>) {
        table_of<T> = fields;
        StateReaderOf<Core>::read = &read_by_table<T>;
        // Packed only when every field can be: a field left out would be lost on the way.
        if (std::all_of(fields.begin(), fields.end(), [](const ValueField<T>& f) { return f.packs(); })) {
            pack::PackerOf<Core>::write = &pack_by_table<T>;
            pack::PackerOf<Core>::read = &unpack_by_table<T>;
        }
        // A class that holds only its core value is rebuilt from it alone.
        if constexpr (std::is_constructible_v<T, std::shared_ptr<const Core>>) {
            value_rebuilders()[name] = &rebuild_by_table<T>;
        }
    }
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
