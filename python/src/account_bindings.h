// Hooks for the account-usage classes and functions. The module calls them at the
// points where those names belong in its registration order: the classes right after
// PyError, the two functions last.
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

void register_account_classes(pybind11::module_& module);
void register_account_functions(pybind11::module_& module);

}  // namespace velquin::python
