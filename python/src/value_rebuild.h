// `_value_from_state(name, state)`: the inverse of a value's state. Pickling goes through
// it, and so does `velquin.from_dict`, which is how values are made from plain data (a
// results file, or an outcome built by hand). The classes that hold only their core value
// are read by their field tables (value_fields.h); the rest, whose fields have rules
// between them, here.
#pragma once

#include <pybind11/pybind11.h>

#include "core/events/event_list.h"
#include "python/src/state_reader.h"

namespace velquin::python {

// The events of the state's list field `key`.
EventList read_event_list(StateReader& r, const char* key);

// Registers the private `_value_from_state` function.
void register_value_rebuild(pybind11::module_& module);

}  // namespace velquin::python
