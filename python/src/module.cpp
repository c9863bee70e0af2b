// The `_velquin` extension module: registers every class and function in the order
// callers see them in `__all__`. Importing starts nothing; the runtime is created by the
// first call that needs it.
#include <pybind11/pybind11.h>

#include "python/src/account_bindings.h"
#include "python/src/group_bindings.h"
#include "python/src/panic.h"
#include "python/src/runner_bindings.h"
#include "python/src/session_bindings.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

PYBIND11_MODULE(_velquin, module) {
    using namespace velquin::python;

    // Every docstring carries its own hand-written signature line, which is what
    // inspect.signature reads; pybind11's generated C++-typed signatures would hide it.
    py::options options;
    options.disable_function_signatures();

    module.doc() = "The native `_velquin` extension module.";
    register_panic_exception(module);

    register_runner(module);
    register_session(module);
    register_group(module);
    register_event_classes(module);
    register_result_classes(module);
    register_account_classes(module);
    register_group_value_classes(module);
    register_account_functions(module);
}
