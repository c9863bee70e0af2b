// Docstrings of the value classes' properties.
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

// Sets the docstring of every value-class property. Call once all classes are registered.
void add_property_docs(pybind11::module_& module);

}  // namespace velquin::python
