// `_pack_events(events) -> bytes` and `_unpack_events(data) -> list[PyEvent]`: many events
// in one compact binary buffer, for `velquin.ray` to ship a run's events between machines.
// Going through each event's plain-data state (a dict per event and per item, rebuilt field
// by field) cost more CPU than everything else on that path; the buffer is written and read
// in C++ without a Python object per field.
//
// The buffer is only ever read by the same build that wrote it, but it crosses processes and
// machines, so every read is bounds-checked: a truncated or corrupted buffer raises
// ValueError, never reads past its end.
#pragma once

#include <pybind11/pybind11.h>

namespace velquin::python {

// Registers the private `_pack_events` and `_unpack_events` functions.
void register_event_pack(pybind11::module_& module);

}  // namespace velquin::python
