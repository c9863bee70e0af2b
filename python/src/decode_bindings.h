// The private `_decode_lines` entry point of the `velquin` package (offline decoding of a
// saved agent transcript).
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

void register_decode(pybind11::module_& module);

}  // namespace velquin::python
