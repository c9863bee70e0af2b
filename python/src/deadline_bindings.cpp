/*
 * Adds deadline-bounded waits, a readiness notifier and launch-safe start helpers to the Runner,
 * Session and Group classes, which are already registered. Each wait turns a timeout in seconds
 * into a steady-clock deadline with deadline_after. It then blocks in the core without the
 * interpreter lock and only afterwards wraps the gathered events or results as Python objects. A
 * _ReadinessNotifier works with tokens: _watch on a Session, Group or _PendingStart ties a token
 * to the notifier. An event loop then watches fileno and calls take_ready to learn which tokens
 * were marked.
 */
#include "python/src/deadline_bindings.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/runtime/readiness_notifier.h"
#include "python/src/conversion.h"
#include "python/src/group_bindings.h"
#include "python/src/method_descriptors.h"
#include "python/src/pending_start.h"
#include "python/src/session_bindings.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

using Clock = std::chrono::steady_clock;

// A deadline `seconds` from now. The callers in `velquin` pass short slices (they return
// to Python every 50 ms to run signal handlers), but any finite value works: the wait is
// capped at a day, so a huge one cannot overflow the clock.
Clock::time_point deadline_after(double seconds) {
    if (!(seconds > 0)) return Clock::now();  // negative, zero and NaN: do not wait
    // The cap keeps the conversion inside the clock's range: 1e30 seconds becomes a one-day wait
    // instead of an overflowed time point.
    constexpr double kLongestWait = 86400.0;
    const std::chrono::duration<double> wait(std::min(seconds, kLongestWait));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
}

// The Python handle on a notifier. close() lets the event loop give the descriptor back
// at a moment of its choosing (after remove_reader), rather than at garbage collection.
struct PyNotifier {
    // This pointer is null after close(). open() turns later use into a ValueError, while
    // take_ready returns an empty list instead.
    std::shared_ptr<ReadinessNotifier> notifier;

    const ReadinessNotifier& open() const {
        if (!notifier) throw py::value_error("the readiness notifier is closed");
        return *notifier;
    }
};

// When the core cannot create the notifier, construction raises a Python OSError instead of
// returning a handle.
PyNotifier make_notifier() {
    std::error_code error;
    auto notifier = ReadinessNotifier::create(error);
    if (!notifier) {
        PyErr_SetFromErrno(PyExc_OSError);
        errno = error.value();
        throw py::error_already_set();
    }
    return PyNotifier{std::move(notifier)};
}

py::list take_ready(PyNotifier& self) {
    if (!self.notifier) return py::list();
    std::vector<uint64_t> tokens = self.notifier->take_ready();
    // Each token becomes a Python int in a new list.
    return to_py_list(tokens.size(), [&](size_t i) { return tokens[i]; });
}

// Passing None yields a null watch. Otherwise the watch is built from the notifier's shared
// pointer and the token. The cast raises TypeError if the object is not a _ReadinessNotifier.
ReadinessWatchPtr watch_for(py::handle notifier, uint64_t token) {
    if (notifier.is_none()) return nullptr;
    return std::make_shared<const ReadinessWatch>(notifier.cast<PyNotifier&>().notifier, token);
}

// Defines `name` on an already registered class, as class_::def would.
template <class F>
void add_method(py::handle cls, const char* name, F&& function, const char* doc) {
    // is_method binds self as the first argument. py::sibling passes any existing attribute of the
    // same name so overloads chain, as class_::def would set up.
    py::cpp_function method(std::forward<F>(function), py::name(name), py::is_method(cls),
                            py::sibling(py::getattr(cls, name, py::none())), doc);
    cls.attr(name) = method;
}

// Events gather in a local vector while the lock is released and are then moved into PyEvent
// wrappers. ended is the core's report that the stream has closed.
py::tuple session_next_events(PySession& session, double timeout) {
    std::vector<EventPtr> events;
    const bool ended = without_gil([&] { return session.next_events_until(events, deadline_after(timeout)); });
    py::list list = to_py_list(events.size(), [&](size_t i) { return PyEvent{std::move(events[i])}; });
    return py::make_tuple(std::move(list), ended);
}

// A null report means the deadline passed first, returned as None. A zero or negative timeout uses
// the current time as the deadline.
py::object session_wait(PySession& session, double timeout) {
    auto report = without_gil([&] { return session.wait_until(deadline_after(timeout)); });
    if (!report) return py::none();
    return py::cast(PyOutcome{std::move(report)});
}

// A null live() means no process exists, so there is no pid to report.
py::object session_pid(const PySession& session) {
    if (!session.live()) return py::none();
    return py::int_(session.live()->pid());
}

// Returns an empty list, not None, when there is no live process.
py::list session_argv(const PySession& session) {
    if (!session.live()) return py::list();
    return to_py_str_list(session.live()->argv());
}

// Same shape as session_next_events, but the group's merged events are wrapped as PyRunEvent.
py::tuple group_next_events(PyGroup& group, double timeout) {
    std::vector<GroupEvent> events;
    const bool ended = without_gil([&] { return group.next_events_until(events, deadline_after(timeout)); });
    py::list list = to_py_list(events.size(), [&](size_t i) { return PyRunEvent{std::move(events[i])}; });
    return py::make_tuple(std::move(list), ended);
}

py::tuple group_next_finished(PyGroup& group, double timeout) {
    std::vector<PyGroupResult> results;
    const bool ended = without_gil([&] { return group.next_finished_until(results, deadline_after(timeout)); });
    // Each finished result is moved into its Python wrapper.
    py::list list = to_py_list(results.size(), [&](size_t i) { return std::move(results[i]); });
    return py::make_tuple(std::move(list), ended);
}

// Returns None unless every result arrived by the deadline; otherwise each result is copied into
// the new list.
py::object group_wait(PyGroup& group, double timeout) {
    auto results = without_gil([&] { return group.wait_until(deadline_after(timeout)); });
    if (!results) return py::none();
    return to_py_list(results->size(), [&](size_t i) { return (*results)[i]; });
}

void register_notifier(py::module_& module) {
    py::class_<PyNotifier>(module, "_ReadinessNotifier",
                           "One eventfd that the core signals when watched sessions or groups change.",
                           py::is_final(), py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)))
        .def(py::init(&make_notifier), "__init__(self)\n--\n\n")
        .def("fileno", [](const PyNotifier& self) { return self.open().fd(); },
             "fileno($self)\n--\n\nThe descriptor to watch for reading.")
        .def("take_ready", take_ready,
             "take_ready($self)\n--\n\nThe tokens marked since the last call, each once.")
        .def(
            "wait_readable",
            [](const PyNotifier& self, double timeout) {
                // open() runs with the lock held, so a closed notifier raises before any wait
                // begins.
                const ReadinessNotifier& notifier = self.open();
                // The timeout is capped at a day and truncated to whole milliseconds. 0.0004 s
                // becomes 0, a check that does not wait, and NaN or negative values also give 0.
                const int milliseconds = timeout > 0 ? static_cast<int>(std::min(timeout, 86400.0) * 1000) : 0;
                return without_gil([&] { return notifier.wait_readable(milliseconds); });
            },
            py::arg("timeout"), "wait_readable($self, timeout)\n--\n\nTrue once a token is marked.")
        .def(
            "close", [](PyNotifier& self) { if (self.notifier) self.notifier->close(); self.notifier.reset(); },
            "close($self)\n--\n\nCloses the descriptor; watches using it go quiet.");
    expose_as_method_descriptors(module.attr("_ReadinessNotifier"),
                                 {"fileno", "take_ready", "wait_readable", "close"});
}

// Session is registered elsewhere, so its private methods are attached afterwards through
// add_method rather than class_::def.
void register_session_entry_points(py::handle cls) {
    add_method(cls, "_next_events", session_next_events,
               "_next_events($self, timeout)\n--\n\n"
               "(events, ended): what arrives within `timeout` seconds; `ended` once the stream closed.");
    add_method(cls, "_wait", session_wait,
               "_wait($self, timeout)\n--\n\nThe outcome, or None if the run did not end within `timeout` seconds.");
    add_method(
        cls, "_watch",
        [](PySession& session, py::handle notifier, uint64_t token) { session.watch(watch_for(notifier, token)); },
        "_watch($self, notifier, token)\n--\n\nMarks `token` on `notifier` whenever the stream changes.");
    add_method(cls, "_pid", session_pid, "_pid($self)\n--\n\nThe agent's process id; None if it never started.");
    add_method(cls, "_argv", session_argv, "_argv($self)\n--\n\nThe agent's command line, program first.");
    expose_as_method_descriptors(cls, {"_next_events", "_wait", "_watch", "_pid", "_argv"});
}

void register_group_entry_points(py::handle cls) {
    add_method(cls, "_next_events", group_next_events,
               "_next_events($self, timeout)\n--\n\n"
               "(events, ended): merged events arriving within `timeout` seconds.");
    add_method(cls, "_next_finished", group_next_finished,
               "_next_finished($self, timeout)\n--\n\n"
               "(results, ended): results of runs that finished, as they finish.");
    add_method(cls, "_wait", group_wait,
               "_wait($self, timeout)\n--\n\nEvery result, or None if not all are in within `timeout` seconds.");
    add_method(
        cls, "_watch",
        [](PyGroup& group, py::handle notifier, uint64_t token) { group.watch(watch_for(notifier, token)); },
        "_watch($self, notifier, token)\n--\n\nMarks `token` on `notifier` whenever the group changes.");
    add_method(cls, "_lift_bound", [](PyGroup& group) { group.lift_bound(); },
               "_lift_bound($self)\n--\n\n"
               "The caller takes results, not events: a bound on unread events no longer holds the runs back.");
    expose_as_method_descriptors(cls, {"_next_events", "_next_finished", "_wait", "_watch", "_lift_bound"});
}

// Starting into a list the caller made beforehand: CPython runs a pending signal handler
// (Ctrl-C) as soon as a call returns to the interpreter, before the result is stored, so
// a KeyboardInterrupt raised there would drop the only handle on a running agent. Here
// the public method is called from native code, where no handler runs, and the handle is
// in the caller's list before control goes back to Python.
void register_runner_entry_points(py::handle cls) {
    add_method(
        cls, "_start_into",
        [](py::object runner, py::handle req, py::list into, bool stream, bool keep_events) {
            // _start is looked up on the runner instance, so an override in a Python subclass is
            // the one called.
            into.append(runner.attr("_start")(req, stream, keep_events));
        },
        "_start_into($self, req, into, stream, keep_events)\n--\n\n"
        "_start(req, stream, keep_events), appending the session to `into`.");
    // Same pattern for groups: run_many's result is in `into` before control returns to the
    // interpreter.
    add_method(
        cls, "_run_many_into",
        [](py::object runner, py::handle reqs, py::handle max_concurrent, py::handle event_buffer,
           py::list into) { into.append(runner.attr("run_many")(reqs, max_concurrent, event_buffer)); },
        "_run_many_into($self, reqs, max_concurrent, event_buffer, into)\n--\n\n"
        "run_many(...), appending the group to `into`.");
    expose_as_method_descriptors(cls, {"_start_into", "_run_many_into"});
}

void register_pending_start(py::module_& module) {
    py::class_<PyPendingStart>(module, "_PendingStart", "A launch completing on the runtime.",
                               py::is_final(), py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)))
        .def(
            "_watch",
            [](PyPendingStart& pending, py::handle notifier, uint64_t token) {
                pending.watch(watch_for(notifier, token));
            },
            "_watch($self, notifier, token)\n--\n\nMarks `token` on `notifier` when the launch is done.")
        .def(
            "_take",
            [](PyPendingStart& pending) -> py::object {
                // A null result covers both a launch still in progress and a session that was
                // already taken.
                std::unique_ptr<PySession> session = pending.take();
                if (!session) return py::none();
                return py::cast(std::move(session));
            },
            "_take($self)\n--\n\nThe Session once the launch is done (the first call only), else None.");
    expose_as_method_descriptors(module.attr("_PendingStart"), {"_watch", "_take"});
}

}  // namespace

// Runner, Session and Group are fetched with module.attr, which raises AttributeError if they have
// not been registered yet, so this must run after them.
void register_deadline_entry_points(py::module_& module) {
    register_notifier(module);
    register_pending_start(module);
    register_runner_entry_points(module.attr("Runner"));
    register_session_entry_points(module.attr("Session"));
    register_group_entry_points(module.attr("Group"));
}

}  // namespace velquin::python
