// PyRunResult, PyOutcome and PyError (what a run ends with) and PyRunEvent and
// PyGroupResult (what a group streams and ends with).
#include "python/src/conversion.h"
#include "python/src/module_all.h"
#include "python/src/plain_type.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

std::shared_ptr<const RunReport> unstarted_report(RunError error) {
    auto report = std::make_shared<RunReport>();
    report->error = std::move(error);
    return report;
}

py::object to_py_error(std::shared_ptr<const RunError> error) {
    if (!error) return py::none();
    return py::cast(PyError{std::move(error)});
}

py::object to_py_error(const std::optional<RunError>& error) {
    if (!error) return py::none();
    return to_py_error(std::make_shared<const RunError>(*error));
}

namespace {

// The error stored inside a shared record, shared with it rather than copied.
template <class Owner>
py::object error_in(const std::shared_ptr<Owner>& owner, const std::optional<RunError>& error) {
    if (!error) return py::none();
    return to_py_error(share_part(owner, &*error));
}

py::object result_of_report(const std::shared_ptr<const RunReport>& report) {
    if (!report) return py::none();
    return py::cast(PyRunResult{share_part(report, &report->outcome)});
}

py::list events_of(const PyRunResult& self) { return events_to_py_list(self.outcome->events); }

void register_run_result(py::module_& module) {
    using S = const PyRunResult&;
    define_class<PyRunResult>(module, "PyRunResult", "Summary of a completed run.")
        .def_property_readonly("run_id", [](S s) { return to_py_str(s.outcome->run_id); })
        .def_property_readonly("thread_id", [](S s) { return to_py_str(s.outcome->thread_id); })
        .def_property_readonly("final_message",
                               [](S s) { return to_py_str(s.outcome->final_message); })
        .def_property_readonly(
            "usage", [](S s) { return PyUsage{share_part(s.outcome, &s.outcome->usage)}; })
        .def_property_readonly("events", events_of)
        .def_property_readonly("stderr", [](S s) { return to_py_str(s.outcome->stderr_text); })
        .def_property_readonly("started_at_ms",
                               [](S s) { return to_epoch_ms(s.outcome->started_at); })
        .def_property_readonly("finished_at_ms",
                               [](S s) { return to_epoch_ms(s.outcome->finished_at); });
}

void register_outcome(py::module_& module) {
    using S = const PyOutcome&;
    define_class<PyOutcome>(module, "PyOutcome", "A run result paired with any terminal error.")
        .def_property_readonly("result", [](S s) { return result_of_report(s.report); })
        .def_property_readonly("error", [](S s) { return error_in(s.report, s.report->error); });
}

void register_error(py::module_& module) {
    using S = const PyError&;
    define_class<PyError>(module, "PyError", "A typed run error.")
        .def_property_readonly("kind", [](S s) { return to_py_str(s.error->kind_text()); })
        .def_property_readonly("message", [](S s) { return to_py_str(s.error->message()); })
        .def_property_readonly("code", [](S s) { return to_py_optional_int(s.error->code()); })
        .def_property_readonly("stderr",
                               [](S s) { return to_py_optional_str(s.error->stderr_text()); })
        .def_property_readonly("line", [](S s) { return to_py_optional_int(s.error->line()); });
}

using R = const PyRunEvent&;
const PlainProperty<PyRunEvent> kRunEventProperties[] = {
    {"run_id", [](R s) { return to_py_str(s.event.run_id); }},
    {"index", [](R s) { return s.event.index; }},
    {"event", [](R s) { return PyEvent{s.event.event}; }},
};

void register_group_result(py::module_& module) {
    using S = const PyGroupResult&;
    define_class<PyGroupResult>(module, "PyGroupResult", "One result from `run_many`.")
        .def_property_readonly("index", [](S s) { return s.index; })
        .def_property_readonly("run_id", [](S s) { return to_py_str(s.result->run_id); })
        .def_property_readonly("result", [](S s) { return result_of_report(s.result->report); })
        .def_property_readonly("error", [](S s) { return error_in(s.result, s.result->error); });
}

}  // namespace

void register_result_classes(py::module_& module) {
    register_run_result(module);
    register_outcome(module);
    register_error(module);
}

void register_group_value_classes(py::module_& module) {
    PlainType<PyRunEvent>::define(module, "PyRunEvent", "One multiplexed event from `run_many`.",
                                  kRunEventProperties);
    register_group_result(module);
}

}  // namespace velquin::python
