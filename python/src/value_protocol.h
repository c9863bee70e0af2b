// What makes the module's read-only values behave like values in Python: a readable
// repr, equality by value with a hash that agrees with it, and pickling. All of it is
// built on one thing, a value's *state*: a plain dict of its properties (nested values as
// dicts, lists and maps as lists and dicts), which is also what `velquin.to_dict` returns
// and what `_value_from_state` rebuilds a value from.
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

// Gives every value class (the `Py*` names of `__all__`) __repr__, __eq__, __hash__ and
// __reduce__, and registers the private `_value_state` function. Call after every class
// and `_value_from_state` are registered.
void add_value_protocol(pybind11::module_& module);

}  // namespace velquin::python
