// Runner: holds one RunnerOptions and starts runs, sessions and groups with it.
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

void register_runner(pybind11::module_& module);

}  // namespace velquin::python
