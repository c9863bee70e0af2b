#include "python/src/runner_bindings.h"

#include <memory>
#include <vector>

#include "core/request/runner_options.h"
#include "core/run/group.h"
#include "core/run/launch.h"
#include "core/process/supervised_child.h"
#include "python/src/conversation_bindings.h"
#include "python/src/conversion.h"
#include "python/src/extraction.h"
#include "python/src/group_bindings.h"
#include "python/src/method_descriptors.h"
#include "python/src/pending_start.h"
#include "python/src/module_all.h"
#include "python/src/request_extraction.h"
#include "python/src/session_bindings.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

constexpr uint32_t kDefaultMaxConcurrent = 4;

struct PyRunner {
    std::shared_ptr<const RunnerOptions> options;
};

// A constructor argument of the wrong type raises TypeError naming the argument.
template <class Convert>
auto argument(const char* name, py::handle value, Convert&& convert) {
    try {
        return convert(value);
    } catch (const ConversionError& error) {
        throw py::type_error(std::string("argument '") + name + "': " + error.what());
    }
}

std::optional<EnvPairs> convert_optional_env(py::handle value) {
    if (value.is_none()) return std::nullopt;
    return convert_str_dict(value);
}

PyRunner make_runner(py::object executable, py::object env, py::object event_buffer,
                     py::object stderr_limit, py::object scan_max_bytes,
                     py::object default_sandbox, py::object default_approval,
                     py::object agent) {
    RunnerOptionsInput input;
    input.executable = argument("executable", executable, convert_optional_str);
    input.env = argument("env", env, convert_optional_env);
    input.event_buffer = convert_optional_u32(event_buffer, "event_buffer");
    input.stderr_limit = convert_optional_u32(stderr_limit, "stderr_limit");
    input.scan_max_bytes = convert_optional_u32(scan_max_bytes, "scan_max_bytes");
    input.default_sandbox = argument("default_sandbox", default_sandbox, convert_optional_str);
    input.default_approval = argument("default_approval", default_approval, convert_optional_str);
    input.agent = argument("agent", agent, convert_optional_str);
    Result<RunnerOptions> options = make_runner_options(input);
    // The only failure is an unknown agent; its text is shown as is, without prefix, and
    // whole: py::value_error would pass it on as a C string, cut at a NUL character.
    if (!options) {
        PyErr_SetObject(PyExc_ValueError, to_py_str(options.error().detail()).ptr());
        throw py::error_already_set();
    }
    return PyRunner{std::make_shared<const RunnerOptions>(std::move(options).value())};
}

// The agent's inherited environment is copied while the calling thread still holds the
// interpreter lock, which os.environ writes hold too; a worker thread reading `environ`
// while Python changes it would read freed memory.
std::unique_ptr<PySession> start_session(const PyRunner& runner, ReqData data,
                                         EnvironmentSnapshot inherited_env, EventDelivery delivery) {
    Result<RunRequest> request = to_run_request(std::move(data));
    if (!request) return std::make_unique<PySession>(std::move(request).error());
    request->delivery = delivery;
    Result<SessionPtr> session = start_run(runner.options, std::move(request).value(), std::move(inherited_env));
    if (!session) return std::make_unique<PySession>(std::move(session).error());
    return std::make_unique<PySession>(std::move(session).value());
}

// Nobody can read the stream of a run() call: its events are only kept.
PyOutcome run(const PyRunner& runner, py::handle req) {
    ReqData data = extract_request(req);
    EnvironmentSnapshot env = snapshot_environment();
    const EventDelivery delivery{.stream = false, .keep = true};
    return PyOutcome{without_gil(
        [&] { return start_session(runner, std::move(data), std::move(env), delivery)->wait(); })};
}

std::unique_ptr<PySession> start_delivering(const PyRunner& runner, py::handle req,
                                            EventDelivery delivery) {
    ReqData data = extract_request(req);
    EnvironmentSnapshot env = snapshot_environment();
    return without_gil([&] { return start_session(runner, std::move(data), std::move(env), delivery); });
}

std::unique_ptr<PySession> start(const PyRunner& runner, py::handle req) {
    return start_delivering(runner, req, EventDelivery{});
}

// Converts every request; those that fail are kept aside as finished results at their
// own position, the rest go to the core in their original relative order.
std::unique_ptr<PyGroup> start_group(const PyRunner& runner, std::vector<ReqData> data,
                                     uint32_t max_concurrent, std::optional<uint32_t> event_buffer,
                                     EnvironmentSnapshot inherited_env, bool keep_events) {
    std::vector<RunRequest> accepted;
    std::vector<uint32_t> positions;
    std::vector<std::shared_ptr<const GroupResult>> rejected;
    for (size_t i = 0; i < data.size(); ++i) {
        const auto position = static_cast<uint32_t>(i);
        Result<RunRequest> request = to_run_request(std::move(data[i]));
        if (!request) {
            rejected.push_back(std::make_shared<const GroupResult>(
                GroupResult{position, std::string(), nullptr, std::move(request).error()}));
            continue;
        }
        request->delivery.keep = keep_events;
        accepted.push_back(std::move(request).value());
        positions.push_back(position);
    }
    GroupPtr core = run_many(runner.options, std::move(accepted), max_concurrent, event_buffer,
                             std::move(inherited_env));
    return std::make_unique<PyGroup>(std::move(core), std::move(positions), std::move(rejected));
}

std::unique_ptr<PyGroup> start_many_keeping(const PyRunner& runner, py::handle reqs,
                                            py::handle max_concurrent, py::handle event_buffer,
                                            bool keep_events) {
    std::vector<ReqData> data = extract_requests(reqs);
    uint32_t concurrency =
        convert_optional_u32(max_concurrent, "max_concurrent").value_or(kDefaultMaxConcurrent);
    std::optional<uint32_t> buffer = convert_optional_u32(event_buffer, "event_buffer");
    EnvironmentSnapshot env = snapshot_environment();
    return without_gil([&] {
        return start_group(runner, std::move(data), concurrency, buffer, std::move(env), keep_events);
    });
}

std::unique_ptr<PyGroup> start_many(const PyRunner& runner, py::handle reqs,
                                    py::handle max_concurrent, py::handle event_buffer) {
    return start_many_keeping(runner, reqs, max_concurrent, event_buffer, true);
}

// For velquin.aio: the launch goes on on the runtime while the event loop carries on.
std::unique_ptr<PyPendingStart> start_pending(const PyRunner& runner, py::handle req, bool stream,
                                              bool keep_events) {
    ReqData data = extract_request(req);
    EnvironmentSnapshot env = snapshot_environment();
    Result<RunRequest> request = to_run_request(std::move(data));
    if (!request) return PyPendingStart::failed(std::move(request).error());
    request->delivery = EventDelivery{.stream = stream, .keep = keep_events};
    return PyPendingStart::launch(runner.options, std::move(request).value(), std::move(env));
}

// At a normal interpreter exit, agents still running are stopped as a cancel would stop
// them (SIGTERM to their trees, then SIGKILL), rather than left to the parent-death
// signal, which reaches only the direct child and only once our process is gone.
// A binding that gives a copy of the runner with one option changed: the private
// switches the package sets without touching Runner(...)'s signature.
template <typename Value>
auto with_changed(Value RunnerOptions::*option) {
    return [option](const PyRunner& runner, Value value) {
        auto options = std::make_shared<RunnerOptions>(*runner.options);
        options.get()->*option = value;
        return PyRunner{std::move(options)};
    };
}

void stop_agents_at_exit() {
    py::gil_scoped_release release;
    stop_all_children(kStopGrace + std::chrono::seconds(1));
}

}  // namespace

void register_runner(py::module_& module) {
    py::module_::import("atexit").attr("register")(py::cpp_function(stop_agents_at_exit));
    auto cls = define_class<PyRunner>(module, "Runner",
                           "Runner(executable=None, env=None, event_buffer=None, "
                           "stderr_limit=None, scan_max_bytes=None, default_sandbox=None, "
                           "default_approval=None, agent=None)\n--\n\n"
                           "Starts selected-agent processes with safe automation defaults.")
        .def(py::init(&make_runner), py::arg("executable") = py::none(),
             py::arg("env") = py::none(), py::arg("event_buffer") = py::none(),
             py::arg("stderr_limit") = py::none(), py::arg("scan_max_bytes") = py::none(),
             py::arg("default_sandbox") = py::none(), py::arg("default_approval") = py::none(),
             py::arg("agent") = py::none(),
             "__init__(self, executable=None, env=None, event_buffer=None, stderr_limit=None, "
             "scan_max_bytes=None, default_sandbox=None, default_approval=None, agent=None)"
             "\n--\n\n"
             "Starts selected-agent processes with safe automation defaults.")
        .def("run", run, py::arg("req"),
             "run($self, req)\n--\n\nRuns one process to completion and returns its outcome.")
        .def("start", start, py::arg("req"),
             "start($self, req)\n--\n\nLaunches one process and returns a [`Session`].")
        .def("run_many", start_many, py::arg("reqs"), py::arg("max_concurrent") = py::none(),
             py::arg("event_buffer") = py::none(),
             "run_many($self, reqs, max_concurrent=None, event_buffer=None)\n--\n\n"
             "Launches many processes with bounded concurrency.");
    expose_as_method_descriptors(cls, {"run", "start", "run_many"});
    // Private: for the velquin package (leading underscore, not part of the public API).
    // `stream=False` for a caller that will not read the session's events;
    // `keep_events=False` for one that reads them and needs no copy in the outcome.
    cls.def("_start_pending", start_pending, py::arg("req"), py::arg("stream") = true,
            py::arg("keep_events") = true,
            "_start_pending($self, req, stream=True, keep_events=True)\n--\n\n"
            "Starts launching; returns a _PendingStart.");
    cls.def(
        "_start",
        [](const PyRunner& runner, py::handle req, bool stream, bool keep_events) {
            return start_delivering(runner, req, EventDelivery{.stream = stream, .keep = keep_events});
        },
        py::arg("req"), py::arg("stream"), py::arg("keep_events"),
        "_start($self, req, stream, keep_events)\n--\n\nstart(req), delivering events as asked.");
    cls.def("_run_many", start_many_keeping, py::arg("reqs"), py::arg("max_concurrent"),
            py::arg("event_buffer"), py::arg("keep_events"),
            "_run_many($self, reqs, max_concurrent, event_buffer, keep_events)\n--\n\n"
            "run_many(...), the outcomes keeping their events or not.");
    cls.def(
        "_converse",
        [](const PyRunner& runner, py::handle req, bool on_permission, double permission_time_limit,
           bool keep_events) {
            return converse(runner.options, req, on_permission, permission_time_limit, keep_events);
        },
        py::arg("req"), py::arg("on_permission"), py::arg("permission_time_limit"), py::arg("keep_events"),
        "_converse($self, req, on_permission, permission_time_limit, keep_events)\n--\n\n"
        "Starts a conversation; a _Conversation, or a Session that failed to start.");
    cls.def(
        "_with_text_deltas",
        with_changed(&RunnerOptions::text_deltas),
        py::arg("deltas"),
        "_with_text_deltas($self, deltas)\n--\n\n"
        "This runner, its Claude runs streaming text deltas (or not).");
    cls.def(
        "_with_stop_leftovers",
        with_changed(&RunnerOptions::stop_leftovers),
        py::arg("stop"),
        "_with_stop_leftovers($self, stop)\n--\n\n"
        "This runner, stopping (or not) what a successful agent left running.");
    cls.def(
        "_with_max_buffered_bytes",
        with_changed(&RunnerOptions::max_buffered_bytes),
        py::arg("bytes"),
        "_with_max_buffered_bytes($self, bytes)\n--\n\n"
        "This runner, pausing an agent whose session leaves this many bytes of events unread (0: never).");
    expose_as_method_descriptors(
        cls, {"_start_pending", "_start", "_run_many", "_with_stop_leftovers", "_with_max_buffered_bytes",
              "_with_text_deltas", "_converse"});
}

}  // namespace velquin::python
