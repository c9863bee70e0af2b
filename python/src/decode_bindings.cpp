// `_decode_lines(agent, lines)`: decodes a saved agent transcript without running
// anything, with the decoder a run of that agent would use, so that `velquin decode`
// shows a transcript exactly as a live run would have shown it.
#include "python/src/decode_bindings.h"

#include <optional>
#include <string>
#include <vector>

#include "core/run/agent_decoder.h"
#include "core/text/utf8.h"
#include "python/src/blocking.h"
#include "python/src/conversion.h"
#include "python/src/extraction.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

struct Transcript {
    std::vector<EventPtr> events;
    std::optional<RunError> error;
};

// Stamps the thread id as a run does: a thread.started event announces it, the events
// after it carry it.
void add_event(Event event, SharedText& thread_id, Transcript& transcript) {
    if (auto* started = std::get_if<ThreadStarted>(&event.payload)) {
        if (event.thread_id != started->thread_id) event.thread_id = SharedText(started->thread_id);
        thread_id = event.thread_id;
    } else if (event.thread_id.empty()) {
        event.thread_id = thread_id;
    }
    transcript.events.push_back(std::make_shared<const Event>(std::move(event)));
}

// Blank lines are skipped but counted, as in a run; the first line that does not decode
// ends the transcript with a decode error naming its number.
Transcript decode_lines(AgentKind agent, const std::vector<std::string>& lines) {
    Transcript transcript;
    AgentDecoder decoder(agent);
    SharedText thread_id;
    std::vector<Event> decoded;
    uint64_t line_number = 0;
    for (const std::string& text : lines) {
        ++line_number;
        const std::string_view trimmed = trim_unicode_whitespace(text);
        if (trimmed.empty()) continue;
        const SharedText line(trimmed);
        decoded.clear();
        if (auto result = decoder.decode(line, SharedText(), thread_id, decoded); !result) {
            transcript.error = RunError::decode(line_number, std::move(result).error(), line.str());
            break;
        }
        for (Event& event : decoded) add_event(std::move(event), thread_id, transcript);
    }
    return transcript;
}

py::tuple decode_for_python(const std::string& agent_name, py::handle lines) {
    Result<AgentKind> agent = parse_agent_kind(agent_name);
    if (!agent) {
        PyErr_SetObject(PyExc_ValueError,
                        to_py_str(agent.error().detail() + " (agents: 'codex', 'claude', 'grok')").ptr());
        throw py::error_already_set();
    }
    std::vector<std::string> texts;
    try {
        texts = convert_str_list(lines);
    } catch (const ConversionError& error) {
        throw py::type_error(std::string("argument 'lines': ") + error.what());
    }
    Transcript transcript = without_gil([&] { return decode_lines(agent.value(), texts); });
    py::list events = to_py_list(transcript.events.size(),
                                 [&](size_t i) { return PyEvent{transcript.events[i]}; });
    return py::make_tuple(events, to_py_error(transcript.error));
}

}  // namespace

void register_decode(py::module_& module) {
    module.def("_decode_lines", decode_for_python, py::arg("agent"), py::arg("lines"),
               "_decode_lines(agent, lines)\n--\n\n"
               "Decodes saved output lines of `agent` into (events, error): the events of "
               "the lines up to the first that fails, and that failure (a decode error) or "
               "None.");
}

}  // namespace velquin::python
