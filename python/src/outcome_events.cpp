/*
 * Builds copies of a finished run's report in which the event list is replaced by given Python
 * event values, and exposes this as two private module functions. Both paths go through
 * report_with_events, which copies the whole report, swaps in the events and returns it as an
 * immutable shared report, so the original outcome is left unchanged.
 */
#include "python/src/outcome_events.h"

#include <memory>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "core/run/group.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

std::shared_ptr<const RunReport> report_with_events(const RunReport& original,
                                                    const std::vector<PyEvent>& events) {
    RunReport report = original;
    // Clears the copied events first, so the copy holds exactly the given events in their order;
    // an empty list leaves it with none.
    report.outcome.events = EventList();
    for (const PyEvent& event : events) report.outcome.events.push_back(event.event);
    return std::make_shared<const RunReport>(std::move(report));
}

PyOutcome outcome_with_events(const PyOutcome& outcome, const std::vector<PyEvent>& events) {
    return PyOutcome{report_with_events(*outcome.report, events)};
}

// As a local batch reports it: a run that never started a child (its run id is empty)
// has no result, only its error.
PyGroupResult group_result(uint32_t index, const PyOutcome& outcome,
                           const std::vector<PyEvent>& events) {
    const RunReport& report = *outcome.report;
    // The report slot starts null and is filled only below.
    GroupResult result{index, report.outcome.run_id, nullptr, report.error};
    if (!result.run_id.empty()) result.report = report_with_events(report, events);
    return PyGroupResult{std::make_shared<const GroupResult>(std::move(result)), index};
}

}  // namespace

void register_outcome_events(py::module_& module) {
    // Each docstring opens with its own signature line because the module disables pybind11's
    // generated signatures.
    module.def("_outcome_with_events", outcome_with_events, py::arg("outcome"), py::arg("events"),
               "_outcome_with_events(outcome, events)\n--\n\n"
               "A copy of `outcome` whose result holds `events` (PyEvent values) as its events.");
    module.def("_group_result", group_result, py::arg("index"), py::arg("outcome"),
               py::arg("events"),
               "_group_result(index, outcome, events)\n--\n\n"
               "The batch result at `index` for `outcome`, whose result holds `events`.");
}

}  // namespace velquin::python
