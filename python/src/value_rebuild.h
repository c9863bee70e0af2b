// `_value_from_state(name, state)`: the inverse of a value's state. Pickling goes through
// it, and so does `velquin.from_dict`, which is how values are made from plain data (a
// results file, or an outcome built by hand).
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

// Registers the private `_value_from_state` function.
void register_value_rebuild(pybind11::module_& module);

}  // namespace velquin::python
