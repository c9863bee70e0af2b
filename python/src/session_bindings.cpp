/*
 * Wraps a core session for Python. A PySession holds either a live session or, when conversion or
 * launch failed, only a ready-made report carrying that error. Events pass through a stream
 * wrapper, and any events an earlier blocking read took ahead in a batch are served first.
 * Blocking reads and waits are called with the interpreter lock released. A failed session acts as
 * one already finished: it yields no events, wait() returns its report at once and a readiness
 * watch is signalled immediately. Core exceptions raised while waiting or reading the thread id
 * become Panic.
 */
#include "python/src/session_bindings.h"

#include "python/src/conversion.h"
#include "python/src/method_descriptors.h"
#include "python/src/module_all.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

// The failed report is built once, so every wait() or wait_until() on this session returns the
// same record.
PySession::PySession(RunError failure) : failed_report_(unstarted_report(std::move(failure))) {}

std::optional<EventPtr> PySession::next_event() {
    // A failed session never had a stream: it is closed from the start.
    if (!live_) return std::nullopt;
    // Fills a batch of up to kEventBatch events through ahead_, so one blocking read can serve
    // several later calls.
    return stream_.next([&] {
        return next_batched(ahead_, [&](std::vector<EventPtr>& batch) {
            live_->next_events_blocking(batch, kEventBatch);
        });
    });
}

std::shared_ptr<const RunReport> PySession::wait() {
    if (!live_) return failed_report_;
    std::shared_ptr<const RunReport> report;
    try {
        report = live_->wait_blocking();
    } catch (const std::exception& error) {
        throw Panic(panic_message("latch poisoned", error));
    }
    // A null report is raised as the same broken-latch condition rather than passed on, because
    // PyOutcome's error getter dereferences the report.
    if (!report) throw Panic("latch poisoned: no report");
    return report;
}

bool PySession::next_events_until(std::vector<EventPtr>& out, Deadline deadline) {
    // A failed session has no stream, so it answers true at once and adds nothing to out.
    if (!live_) return true;
    return stream_.next_some(out, [&](std::vector<EventPtr>& taken) {
        // Events an earlier next_event() took ahead come first, and then no wait.
        ahead_.take_all(taken);
        // With events already in hand, only a non-blocking read tops the batch up, so the caller
        // is not kept waiting until the deadline.
        if (!taken.empty()) return live_->try_next_events(taken, kEventBatch);
        return live_->next_events_until(taken, kEventBatch, deadline);
    });
}

// Unlike wait(), a null report from the core is returned as is, not raised.
std::shared_ptr<const RunReport> PySession::wait_until(Deadline deadline) {
    if (!live_) return failed_report_;
    try {
        return live_->wait_until(deadline);
    } catch (const std::exception& error) {
        throw Panic(panic_message("latch poisoned", error));
    }
}

void PySession::watch(ReadinessWatchPtr watch) {
    if (live_) {
        live_->watch(std::move(watch));
    } else if (watch) {
        watch->signal();  // a session that never started is finished already
    }
}

std::string PySession::thread_id() const {
    // A session that never started has no agent, so its thread id is empty.
    if (!live_) return std::string();
    try {
        return live_->thread_id();
    } catch (const std::exception& error) {
        throw Panic(panic_message("thread id poisoned", error));
    }
}

namespace {

py::object next_event_of(PySession& session) {
    // Events taken ahead are served without releasing the interpreter lock.
    std::optional<EventPtr> event = session.next_taken_ahead();
    // The lock is released only for a read that may block.
    if (!event) event = without_gil([&] { return session.next_event(); });
    if (!event) return py::none();
    return py::cast(PyEvent{std::move(*event)});
}

py::object next_for_iteration(PySession& session) {
    py::object event = next_event_of(session);
    // A closed stream ends a for loop: None from next_event_of becomes StopIteration.
    if (event.is_none()) throw py::stop_iteration();
    return event;
}

}  // namespace

void register_session(py::module_& module) {
    auto cls = define_class<PySession>(module, "Session",
                            "A running selected-agent process. Iterate it for events; call "
                            "`wait()` for the\nfinal outcome.")
        .def("next_event", next_event_of,
             "next_event($self)\n--\n\n"
             "Awaits the next event, or `None` once the stream closes.")
        .def(
            "wait",
            [](PySession& session) {
                // The whole wait runs without the interpreter lock, so other Python threads keep
                // running while the agent works.
                return PyOutcome{without_gil([&] { return session.wait(); })};
            },
            "wait($self)\n--\n\nWaits for the process to exit and returns its outcome.")
        .def_property_readonly(
            "id", [](const PySession& session) { return to_py_str(session.id()); },
            "The wrapper-assigned run id.")
        .def(
            "thread_id", [](const PySession& session) { return to_py_str(session.thread_id()); },
            "thread_id($self)\n--\n\nThe agent thread or session id once known.")
        .def(
            "cancel", [](PySession& session) { session.cancel(); },
            "cancel($self)\n--\n\nStops the child process.")
        .def(
            "__iter__", [](py::object self) { return self; },
            "__iter__($self, /)\n--\n\nImplement iter(self).")
        .def("__next__", next_for_iteration, "__next__($self, /)\n--\n\nImplement next(self).");
    expose_as_method_descriptors(
        cls, {"next_event", "wait", "thread_id", "cancel", "__iter__", "__next__"});
}

}  // namespace velquin::python
