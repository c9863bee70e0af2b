// pybind11 methods are builtin functions bound to an internal capsule, so introspection
// treats them as already bound and drops the `$self` of their text signatures:
// inspect.signature(Runner.run) would show "(req)" and type-stub checkers would find no
// `self`. Re-exposing them as method descriptors, the kind the methods of built-in types
// are, gives them the usual "(self, /, req)".
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace velquin::python {

// Replaces each named method of `cls` (already defined with a "$self" text signature) by
// a method descriptor that forwards to it. Call once per method, at module import.
void expose_as_method_descriptors(pybind11::handle cls, std::initializer_list<const char*> names);

}  // namespace velquin::python
