/*
 * Binds a live agent conversation to Python. converse either starts a conversation or returns a
 * Session whose outcome carries the start error. The _Conversation class forwards send, interrupt,
 * permission answers and close to the shared ConversationPtr. Each core call that may block runs
 * without the interpreter lock, and Python objects are built only after the lock is held again.
 * Pending questions and finished turns are drained through take_questions and take_turns and
 * handed to Python as plain dicts.
 */
#include "python/src/conversation_bindings.h"

#include <chrono>
#include <cmath>

#include "core/run/conversation.h"
#include "python/src/conversion.h"
#include "python/src/extraction.h"
#include "python/src/method_descriptors.h"
#include "python/src/request_extraction.h"
#include "python/src/session_bindings.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// The bound methods dereference live directly. converse builds this holder only from a successful
// start, so live is set whenever a _Conversation exists.
struct PyConversation {
    ConversationPtr live;
};

// Gives _send, _interrupt and _answer one return convention: None when the core reports no error,
// otherwise the error text as a str.
py::object error_or_none(const std::optional<std::string>& error) {
    if (!error) return py::none();
    return to_py_str(*error);
}

py::dict question_dict(const PermissionRequest& question) {
    py::dict fields;
    fields["id"] = to_py_str(question.id);
    fields["kind"] = to_py_str(question.kind);
    fields["tool"] = to_py_str(question.tool);
    fields["command"] = to_py_str(question.command);
    fields["arguments"] = to_py_str(question.arguments);
    fields["cwd"] = to_py_str(question.cwd);
    fields["reason"] = to_py_str(question.reason);
    fields["raw"] = to_py_str(question.raw);
    return fields;
}

// Takes the turn by non-const reference because it moves the usage and every event out of it, so
// the turn must not be read afterwards. Usage goes behind a shared const pointer so the PyUsage
// can outlive the turn.
py::dict turn_dict(TurnOutcome& turn) {
    py::dict fields;
    fields["number"] = turn.number;
    fields["final_message"] = to_py_str(turn.final_message);
    fields["usage"] = py::cast(PyUsage{std::make_shared<const Usage>(std::move(turn.usage))});
    fields["error"] = turn.error ? py::object(to_py_str(*turn.error)) : py::none();
    fields["interrupted"] = turn.interrupted;
    py::list unanswered;
    for (const std::string& id : turn.unanswered) unanswered.append(to_py_str(id));
    fields["unanswered"] = unanswered;
    fields["events"] =
        to_py_list(turn.events.size(), [&](size_t i) { return PyEvent{std::move(turn.events[i])}; });
    return fields;
}

}  // namespace

py::object converse(std::shared_ptr<const RunnerOptions> options, py::handle req, bool caller_answers,
                    double time_limit, bool keep_events) {
    // The request is read from the Python object here, while the lock is still held, and then
    // moved into the lock-free block below.
    ReqData data = extract_request(req);
    EnvironmentSnapshot env = snapshot_environment();
    ConversationSettings settings;
    settings.caller_answers_permissions = caller_answers;
    // Only a positive finite limit sets permission_time_limit. Zero, negatives, NaN and infinity
    // leave it unset. Seconds round up to whole milliseconds: 0.0015 gives ceil(1.5) = 2 ms, so a
    // tiny positive limit never collapses to 0.
    if (std::isfinite(time_limit) && time_limit > 0) {
        settings.permission_time_limit =
            std::chrono::milliseconds(static_cast<int64_t>(std::ceil(time_limit * 1000.0)));
    }
    // Converting the request and spawning the agent both happen without the interpreter lock. A
    // conversion failure returns its error before anything is started.
    auto started = without_gil([&]() -> Result<ConversationPtr> {
        Result<RunRequest> request = to_run_request(std::move(data));
        if (!request) return std::move(request).error();
        // Events are always streamed; keep_events only decides whether they are also retained.
        request->delivery = EventDelivery{.stream = true, .keep = keep_events};
        return start_conversation(options, std::move(request).value(), settings, std::move(env));
    });
    // A failed start still comes back as a Session, so callers read the error from its outcome
    // just as they would for a run that failed later.
    if (!started) return py::cast(std::make_unique<PySession>(std::move(started).error()));
    return py::cast(PyConversation{std::move(started).value()});
}

void register_conversation(py::module_& module) {
    py::class_<PyConversation>(module, "_Conversation", "A live conversation with an agent.", py::is_final(),
                               py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)))
        .def("_session",
             [](const PyConversation& self) {
                 // Each call makes a new PySession over the conversation's session pointer.
                 return std::make_unique<PySession>(self.live->session_ptr());
             },
             "_session($self)\n--\n\nA Session over the conversation's events and outcome.")
        .def("_send",
             [](PyConversation& self, std::string text) {
                 // The text is moved into the core call, which runs with the lock released.
                 return error_or_none(without_gil([&] { return self.live->send(std::move(text)); }));
             },
             py::arg("text"), "_send($self, text)\n--\n\nThe next message; the error text or None.")
        .def("_interrupt",
             [](PyConversation& self) { return error_or_none(without_gil([&] { return self.live->interrupt(); })); },
             "_interrupt($self)\n--\n\nEnds the running turn; the error text or None.")
        .def("_answer",
             [](PyConversation& self, std::string id, bool allow, std::string reason) {
                 return error_or_none(without_gil(
                     [&] { return self.live->answer(id, PermissionDecision{allow, std::move(reason)}); }));
             },
             py::arg("id"), py::arg("allow"), py::arg("reason"),
             "_answer($self, id, allow, reason)\n--\n\nAnswers a permission question; the error text or None.")
        .def("_questions",
             [](PyConversation& self) {
                 py::list questions;
                 // The questions are taken with the lock held, since each one becomes a Python
                 // dict straight away.
                 for (const PermissionRequest& question : self.live->take_questions()) {
                     questions.append(question_dict(question));
                 }
                 return questions;
             },
             "_questions($self)\n--\n\nThe permission questions put since the last call, as dicts.")
        .def("_turns",
             [](PyConversation& self) {
                 py::list turns;
                 for (TurnOutcome& turn : self.live->take_turns()) turns.append(turn_dict(turn));
                 return turns;
             },
             "_turns($self)\n--\n\nThe turns that ended since the last call, as dicts.")
        .def("cancel", [](PyConversation& self) { self.live->close(); },
             "cancel($self)\n--\n\nCloses the conversation: stops the agent's process tree.");
    expose_as_method_descriptors(module.attr("_Conversation"), {"_session", "_send", "_interrupt", "_answer",
                                                                "_questions", "_turns", "cancel"});
}

}  // namespace velquin::python
