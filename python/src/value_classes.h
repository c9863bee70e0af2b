// The read-only value classes of runs. Each holds the core's immutable data by shared
// pointer (a nested object points into its parent's data and keeps the parent alive) and
// builds a fresh Python value on every property read, so callers can never change what
// the module holds and no copy is made until a property is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "core/errors/run_error.h"
#include "core/events/event_list.h"
#include "core/events/event_record.h"
#include "core/run/group.h"
#include "core/run/outcome.h"

namespace velquin::python {

struct PyEvent {
    EventPtr event;
};
// The item of an item event: the event's record holds the item's texts.
struct PyItem {
    EventPtr event;
};
struct PyModelUsage {
    std::shared_ptr<const ModelUsage> usage;
};
struct PyUsage {
    std::shared_ptr<const Usage> usage;
};
struct PyFileChange {
    std::shared_ptr<const FileChange> change;
};
struct PyRunResult {
    std::shared_ptr<const Outcome> outcome;
};
struct PyOutcome {
    std::shared_ptr<const RunReport> report;
};
struct PyError {
    std::shared_ptr<const RunError> error;
};
// A merged group event; `index` is already the request's position in the caller's list.
struct PyRunEvent {
    GroupEvent event;
};
// A group result; `index` is the request's position in the caller's list.
struct PyGroupResult {
    std::shared_ptr<const GroupResult> result;
    uint32_t index = 0;
};

// The report of a run that never started: the empty outcome paired with `error`.
std::shared_ptr<const RunReport> unstarted_report(RunError error);

// A new PyError object, or None. For every binding that carries a RunError, the account
// functions included.
pybind11::object to_py_error(const std::optional<RunError>& error);
pybind11::object to_py_error(std::shared_ptr<const RunError> error);

// A new list of PyEvent values, one per event.
pybind11::list events_to_py_list(const EventList& events);

// PyEvent, PyItem, PyModelUsage, PyUsage, PyFileChange, in that order.
void register_event_classes(pybind11::module_& module);
// PyRunResult, PyOutcome, PyError, in that order.
void register_result_classes(pybind11::module_& module);
// PyRunEvent, PyGroupResult, in that order.
void register_group_value_classes(pybind11::module_& module);

}  // namespace velquin::python
