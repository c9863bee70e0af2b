// `_outcome_with_events(outcome, events)`: a copy of an outcome whose `result.events` is
// the given list; `_group_result(index, outcome, events)`: the same as a batch result. Used by `velquin.ray` to send a finished run's outcome across machines
// without its events, which have already crossed one by one in the stream, and to put
// those same events back on the caller's side: the rebuilt outcome shares them instead of
// decoding every event a second time.
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

// Registers the private `_outcome_with_events` and `_group_result` functions.
void register_outcome_events(pybind11::module_& module);

}  // namespace velquin::python
