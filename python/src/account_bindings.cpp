// Placeholder until the account-usage bindings land: registers nothing.
#include "python/src/account_bindings.h"

namespace velquin::python {

void register_account_classes(pybind11::module_&) {}
void register_account_functions(pybind11::module_&) {}

}  // namespace velquin::python
