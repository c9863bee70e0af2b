// The `_velquin` extension module: registers every class and function in the order
// callers see them in `__all__`. Importing starts nothing; the runtime is created by the
// first call that needs it.
#include <pybind11/pybind11.h>

#include "python/src/account_bindings.h"
#include "python/src/deadline_bindings.h"
#include "python/src/error_state.h"
#include "python/src/event_pack.h"
#include "python/src/decode_bindings.h"
#include "python/src/group_bindings.h"
#include "python/src/interpreter_lock.h"
#include "python/src/module_all.h"
#include "python/src/outcome_events.h"
#include "python/src/panic.h"
#include "python/src/runner_bindings.h"
#include "python/src/conversation_bindings.h"
#include "python/src/session_bindings.h"
#include "python/src/value_classes.h"
#include "python/src/value_fields.h"
#include "python/src/value_protocol.h"
#include "python/src/value_rebuild.h"

namespace py = pybind11;

// The module's entry point checks the interpreter before pybind11 does anything.
// pybind11's own entry point first sets up its process-wide state through the PyGILState
// API, which knows only the main interpreter: in a sub-interpreter it waits for the
// interpreter lock that its own thread already holds, and the whole process hangs. The
// module is not made for sub-interpreters anyway (one runtime per process, threads that
// park at the main interpreter's exit), so it refuses them with an ImportError.
//
// pybind11's macro names its entry point PyInit_ ## name; the pasted name is expanded
// again, so this define gives pybind11's function another name and the module's real
// PyInit__velquin (below) calls it once the check has passed.
#define PyInit__velquin velquin_pybind11_entry_point

PYBIND11_MODULE(_velquin, module) {
    using namespace velquin::python;

    // Every docstring carries its own hand-written signature line, which is what
    // inspect.signature reads; pybind11's generated C++-typed signatures would hide it.
    py::options options;
    options.disable_function_signatures();

    module.doc() = "The native `_velquin` extension module.";
    register_panic_exception(module);
    remember_main_thread();

    register_runner(module);
    register_session(module);
    register_conversation(module);
    register_group(module);
    register_event_classes(module);
    register_result_classes(module);
    register_account_classes(module);
    register_group_value_classes(module);
    register_account_functions(module);
    add_field_docs(module);
    refuse_new_without_constructor(module);

    // Private entry points of the `velquin` package; not in `__all__`.
    register_value_rebuild(module);
    register_outcome_events(module);
    add_value_protocol(module);
    register_decode(module);
    register_event_pack(module);
    register_deadline_entry_points(module);
    register_error_fields(module);
    register_value_class_descriptions(module);
}

#undef PyInit__velquin

extern "C" PYBIND11_EXPORT PyObject* PyInit__velquin() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_velquin can only be imported in the main interpreter, "
                        "not in a sub-interpreter");
        return nullptr;
    }
    return velquin_pybind11_entry_point();
}
