#include "python/src/outcome_events.h"

#include <memory>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

PyOutcome outcome_with_events(const PyOutcome& outcome, const std::vector<PyEvent>& events) {
    RunReport report = *outcome.report;
    report.outcome.events.clear();
    report.outcome.events.reserve(events.size());
    for (const PyEvent& event : events) report.outcome.events.push_back(event.event);
    return PyOutcome{std::make_shared<const RunReport>(std::move(report))};
}

}  // namespace

void register_outcome_events(py::module_& module) {
    module.def("_outcome_with_events", outcome_with_events, py::arg("outcome"), py::arg("events"),
               "_outcome_with_events(outcome, events)\n--\n\n"
               "A copy of `outcome` whose result holds `events` (PyEvent values) as its events.");
}

}  // namespace velquin::python
