// PyRunResult, PyOutcome and PyError (what a run ends with) and PyRunEvent and
// PyGroupResult (what a group streams and ends with).
#include <chrono>
#include <cmath>

#include "python/src/conversion.h"
#include "python/src/module_all.h"
#include "python/src/plain_type.h"
#include "python/src/value_classes.h"
#include "python/src/value_fields.h"
#include "python/src/value_rebuild.h"

namespace py = pybind11;

namespace velquin::python {

// A report for a run that never started: the outcome keeps its default values and only the error
// is set. A failed session can therefore still answer wait() with a PyOutcome whose error names
// the failure and whose result has run_id "" and a start time of 0.
std::shared_ptr<const RunReport> unstarted_report(RunError error) {
    auto report = std::make_shared<RunReport>();
    report->error = std::move(error);
    return report;
}

// A null pointer becomes None. Otherwise the Python PyError holds the shared pointer itself, so
// the error lives as long as any holder.
py::object to_py_error(std::shared_ptr<const RunError> error) {
    if (!error) return py::none();
    return py::cast(PyError{std::move(error)});
}

py::object to_py_error(const std::optional<RunError>& error) {
    if (!error) return py::none();
    // The optional error is copied into a shared record of its own, for errors that have no
    // enclosing record to share ownership with.
    return to_py_error(std::make_shared<const RunError>(*error));
}

namespace {

// The error stored inside a shared record, shared with it rather than copied.
template <class Owner>
py::object error_in(const std::shared_ptr<Owner>& owner, const std::optional<RunError>& error) {
    if (!error) return py::none();
    return to_py_error(share_part(owner, &*error));
}

// A null report becomes None. start_group stores a null report for a request rejected before
// launch.
py::object result_of_report(const std::shared_ptr<const RunReport>& report) {
    if (!report) return py::none();
    return py::cast(PyRunResult{share_part(report, &report->outcome)});
}

py::list events_of(const PyRunResult& self) { return events_to_py_list(self.outcome->events); }

// These readers take the place of a member pointer in kFields: the event list and the final
// message are read back through their own calls.
void read_events(StateReader& r, const char* key, Outcome& outcome) { outcome.events = read_event_list(r, key); }

void read_final_message(StateReader& r, const char* key, Outcome& outcome) { outcome.final_message = r.text(key); }

// The inverse of to_epoch_ms: whole milliseconds since the epoch, 0 for "never started".
template <WallTime Outcome::*member>
void read_wall_time(StateReader& r, const char* key, Outcome& outcome) {
    // Read as a double because the getter gives a float. For example, 1700000000123.0 passes the
    // checks, while -1, NaN or 1e13 raise ValueError naming the path and key.
    double ms = r.number(key);
    // 9e12 ms (year 2255) is as far as the clock's nanosecond count reaches.
    if (!std::isfinite(ms) || ms < 0 || ms > 9e12) {
        throw py::value_error(r.path() + "." + key + ": not a time in milliseconds since the epoch");
    }
    // The cast drops any fraction, so 1500.7 becomes 1500 ms. The upper bound keeps the value far
    // inside int64.
    outcome.*member = WallTime(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

void register_run_result(py::module_& module) {
    using S = const PyRunResult&;
    // Each entry gives the Python name, the type, the doc text and a getter, and then, for reading
    // the value back, either an Outcome member or a reader function. The table is static, so it
    // lasts for the life of the program.
    static const ValueField<PyRunResult> kFields[] = {
        {"run_id", "str", "The run's id (\"\" when no process was started).",
         [](S s) { return to_py_str(s.outcome->run_id); }, &Outcome::run_id},
        {"thread_id", "str", "The agent's thread or session id; resume it with Request.resume_id.",
         [](S s) { return to_py_str(s.outcome->thread_id); }, &Outcome::thread_id},
        {"final_message", "str", "The text of the last completed agent_message item.",
         [](S s) { return to_py_str(s.outcome->final_message.stored()); }, read_final_message},
        {"usage", "PyUsage", "The usage of the last completed or failed turn.",
         [](S s) { return PyUsage{share_part(s.outcome, &s.outcome->usage)}; }, &Outcome::usage},
        {"events", "List[PyEvent]", "Every event of the run, in order.",
         [](const PyRunResult& s) { return events_of(s); }, read_events},
        {"stderr", "str", "What the agent wrote to standard error (its last part when long).",
         [](S s) { return to_py_str(s.outcome->stderr_text); }, &Outcome::stderr_text},
        {"started_at_ms", "float",
         "When the run started, in milliseconds since the epoch (0 if never).",
         [](S s) { return to_epoch_ms(s.outcome->started_at); },
         read_wall_time<&Outcome::started_at>},
        {"finished_at_ms", "float",
         "When the run finished, in milliseconds since the epoch (0 if never started).",
         [](S s) { return to_epoch_ms(s.outcome->finished_at); },
         read_wall_time<&Outcome::finished_at>},
    };
    define_bound_value(module, "PyRunResult", "Summary of a completed run.", kFields);
}

void register_outcome(py::module_& module) {
    using S = const PyOutcome&;
    // These entries have no member or reader, unlike PyRunResult's. The error getter goes through
    // error_in, so it shares the report's error rather than copying it.
    static const ValueField<PyOutcome> kFields[] = {
        {"result", "PyRunResult", "What the run produced, also when it failed.",
         [](S s) { return result_of_report(s.report); }},
        {"error", "Optional[PyError]", "Why the run failed, or None.",
         [](S s) { return error_in(s.report, s.report->error); }},
    };
    define_bound_value(module, "PyOutcome", "A run result paired with any terminal error.", kFields);
}

void register_error(py::module_& module) {
    using S = const PyError&;
    static const ValueField<PyError> kFields[] = {
        {"kind", "str", "The error kind: \"exit\", \"decode\", \"process\", ...",
         [](S s) { return to_py_str(s.error->kind_text()); }},
        {"message", "str", "The error's display text.",
         [](S s) { return to_py_str(s.error->message()); }},
        {"code", "Optional[int]",
         "The exit code of an \"exit\" error (-1: killed by a signal), else None.",
         [](S s) { return to_py_optional_int(s.error->code()); }},
        {"stderr", "Optional[str]", "The agent's standard error for an \"exit\" error, else None.",
         [](S s) { return to_py_optional_str(s.error->stderr_text()); }},
        {"line", "Optional[int]",
         "The number of the line that failed to decode, for a \"decode\" error, else None.",
         [](S s) { return to_py_optional_int(s.error->line()); }},
        {"reason", "Optional[str]",
         "The agent's own reason for the failure, when it gave one: the error lines of its "
         "standard error, the errors of its result line, or the missing working directory; "
         "else None.",
         [](S s) { return to_py_optional_str(s.error->reason()); }},
    };
    define_bound_value(module, "PyError", "A typed run error.", kFields);
    // str() of an error is its whole display text, as for an exception: printed or logged
    // with %s it reads as the message, not as the value's repr.
    auto cls = py::reinterpret_borrow<py::class_<PyError>>(module.attr("PyError"));
    // The class registered by define_bound_value is fetched back from the module, so __str__ is
    // added to that same Python type.
    cls.def("__str__", [](S s) { return to_py_str(s.error->message()); });
}

using R = const PyRunEvent&;
// A table for define_plain_value rather than define_bound_value. Its getters read the event that
// PyRunEvent holds as a member, and no entry has a member pointer or reader.
const ValueField<PyRunEvent> kRunEventFields[] = {
    {"run_id", "str", "The id of the run the event belongs to.",
     [](R s) { return to_py_str(s.event.run_id); }},
    {"index", "int", "The position of the run's request in the list given to run_many.",
     [](R s) { return s.event.index; }},
    {"event", "PyEvent", "The event.", [](R s) { return PyEvent{s.event.event}; }},
};

void register_group_result(py::module_& module) {
    using S = const PyGroupResult&;
    // For a request refused at conversion, start_group stores an empty run id, a null report and
    // the error. For example, a request at position 2 with an unknown sandbox text yields index 2,
    // run_id "", result None and that error.
    static const ValueField<PyGroupResult> kFields[] = {
        {"index", "int", "The position of the request in the list given to run_many.",
         [](S s) { return s.index; }},
        {"run_id", "str", "The run's id (\"\" when no process was started).",
         [](S s) { return to_py_str(s.result->run_id); }},
        {"result", "Optional[PyRunResult]", "What the run produced, or None when it never started.",
         [](S s) { return result_of_report(s.result->report); }},
        {"error", "Optional[PyError]", "Why the run failed, or None.",
         [](S s) { return error_in(s.result, s.result->error); }},
    };
    // The error getter shares the GroupResult record, so the PyError keeps the whole group result
    // alive.
    define_bound_value(module, "PyGroupResult", "One result from `run_many`.", kFields);
}

}  // namespace

void register_result_classes(py::module_& module) {
    register_run_result(module);
    register_outcome(module);
    register_error(module);
}

// PyRunEvent and PyGroupResult are registered apart from the run result classes, by their own
// call.
void register_group_value_classes(py::module_& module) {
    define_plain_value(module, "PyRunEvent", "One multiplexed event from `run_many`.", kRunEventFields);
    register_group_result(module);
}

}  // namespace velquin::python
