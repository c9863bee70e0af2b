// Private entry points for the `velquin` package: waits with a deadline, a readiness
// notifier for event loops, each batch member's result as it finishes, and the agent's
// pid and argv. Their names start with an underscore and stay out of `__all__`: the
// public `_velquin` API is unchanged.
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

// Adds _ReadinessNotifier and the private methods of Session and Group. Call after
// register_session and register_group.
void register_deadline_entry_points(pybind11::module_& module);

}  // namespace velquin::python
