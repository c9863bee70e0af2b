// A value class as a plain CPython heap type rather than a pybind11 class, for the objects
// the module makes once per event (PyEvent, PyItem, PyRunEvent, ...).
//
// Making a pybind11 object costs about 0.47 us: a type lookup, a heap-allocated holder,
// an entry in pybind11's instance map, and undoing all of that when the object dies. At
// 200-byte lines that is a quarter of the CPU spent per event, and `result.events` of a
// 100k-event run makes 100k of them. A plain type holds its C++ value inside the object
// itself (one allocation, no registry), so making one costs a few tens of nanoseconds.
//
// The type looks like the pybind11 class it replaces: same module and names, read-only
// `property` objects in declaration order (so `help()`, `inspect` and the value protocol
// see what they saw before), final, not constructible from Python, no `__dict__`, weak
// references allowed. pybind11 code keeps passing these values around through the
// `PlainTypeCaster` below: `py::cast(PyEvent{...})` makes a new object, and a bound
// function taking `const std::vector<PyEvent>&` accepts a list of them.
//
// No garbage-collector support: a held value is C++ data only (shared core records), it
// never owns a Python object, so it cannot be part of a reference cycle.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace velquin::python {

namespace plain_detail {

// What every instance starts with; the held C++ value follows it, suitably aligned.
struct Header {
    PyObject_HEAD
    PyObject* weak_references;
};

// One property as the type builder needs it: its name and a METH_NOARGS C function.
struct PropertyReader {
    const char* name;
    PyCFunction read;
};

// Creates the heap type `<module>.<name>` with instances of `basic_size` bytes, gives it
// one read-only property per reader (in order), and adds it to the module and `__all__`.
PyTypeObject* create_type(pybind11::module_& module, const char* name, const char* doc,
                          size_t basic_size, destructor dealloc,
                          const std::vector<PropertyReader>& readers);

// Sets the Python error for the C++ exception being handled, exactly as a pybind11
// function would (registered translators included), and returns nullptr. Call only from
// inside a catch block.
PyObject* raise_current_exception() noexcept;

template <class Value>
PyObject* new_reference(Value&& value) {
    if constexpr (std::is_base_of_v<pybind11::object, std::decay_t<Value>>) {
        return value.release().ptr();
    } else {
        return pybind11::cast(std::forward<Value>(value)).release().ptr();
    }
}

}  // namespace plain_detail

template <class T>
class PlainType;

// One read-only property of a plain type: its name and a captureless lambda that reads it
// from the held value, e.g. `{"raw", [](const PyEvent& s) { return to_py_str(s.event->raw); }}`.
// The lambda may return a Python object or anything pybind11 can cast.
template <class T>
class PlainProperty {
public:
    template <class Get>
    PlainProperty(const char* name, Get) : reader_{name, &read<Get>} {
        // The reader calls a default-constructed Get: a function pointer would be null.
        static_assert(std::is_empty_v<Get> && std::is_default_constructible_v<Get>,
                      "a property getter must be a captureless lambda");
    }

    const plain_detail::PropertyReader& reader() const { return reader_; }

private:
    template <class Get>
    static PyObject* read(PyObject* self, PyObject*) noexcept {
        try {
            return plain_detail::new_reference(Get{}(PlainType<T>::held(self)));
        } catch (...) {
            return plain_detail::raise_current_exception();
        }
    }

    plain_detail::PropertyReader reader_;
};

// The plain type that holds a T. One per T for the process: the module lives in the main
// interpreter only and is initialised once.
template <class T>
class PlainType {
public:
    static void define(pybind11::module_& module, const char* name, const char* doc,
                       std::span<const PlainProperty<T>> properties) {
        std::vector<plain_detail::PropertyReader> readers;
        readers.reserve(properties.size());
        for (const PlainProperty<T>& property : properties) readers.push_back(property.reader());
        type_ = plain_detail::create_type(module, name, doc, kValueOffset + sizeof(T), &dealloc,
                                          readers);
    }

    // Exactly an instance of the type: the types are final, so there are no subclasses.
    static bool holds(pybind11::handle object) {
        return object && Py_TYPE(object.ptr()) == type_;
    }

    // The value inside `object`, which must hold one (see `holds`).
    static const T& held(PyObject* object) { return *value_in(object); }

    // A new instance holding `value`.
    static pybind11::object wrap(T value) {
        auto* object = static_cast<PyObject*>(PyObject_Malloc(kValueOffset + sizeof(T)));
        if (!object) throw std::bad_alloc();
        // Also takes the reference to the type that every heap-type instance holds.
        PyObject_Init(object, type_);
        reinterpret_cast<plain_detail::Header*>(object)->weak_references = nullptr;
        static_assert(std::is_nothrow_move_constructible_v<T>);
        new (value_in(object)) T(std::move(value));
        return pybind11::reinterpret_steal<pybind11::object>(object);
    }

private:
    static constexpr size_t kValueOffset =
        (sizeof(plain_detail::Header) + alignof(T) - 1) / alignof(T) * alignof(T);

    static T* value_in(PyObject* object) {
        return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(object) + kValueOffset));
    }

    static void dealloc(PyObject* object) {
        PyTypeObject* type = Py_TYPE(object);
        if (reinterpret_cast<plain_detail::Header*>(object)->weak_references) {
            PyObject_ClearWeakRefs(object);
        }
        value_in(object)->~T();
        PyObject_Free(object);
        Py_DECREF(type);
    }

    inline static PyTypeObject* type_ = nullptr;
};

// The pybind11 type caster of a plain type's value: `load` accepts exactly instances of the
// type (and copies the held value, a few shared pointers), `cast` makes a new instance.
// Specialise `pybind11::detail::type_caster<T>` from it, naming the Python class, as
// value_classes.h does.
template <class T>
class PlainTypeCaster {
public:
    bool load(pybind11::handle source, bool /*convert*/) {
        if (!PlainType<T>::holds(source)) return false;
        value = PlainType<T>::held(source.ptr());
        return true;
    }

    static pybind11::handle cast(const T& source, pybind11::return_value_policy, pybind11::handle) {
        return PlainType<T>::wrap(source).release();
    }
    static pybind11::handle cast(T&& source, pybind11::return_value_policy, pybind11::handle) {
        return PlainType<T>::wrap(std::move(source)).release();
    }

    operator T*() { return &value; }
    operator T&() { return value; }
    operator T&&() && { return std::move(value); }
    template <class U>
    using cast_op_type = pybind11::detail::movable_cast_op_type<U>;

protected:
    T value;
};

}  // namespace velquin::python
