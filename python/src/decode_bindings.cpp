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
    EventList events;
    std::optional<RunError> error;
};

// Blank lines are skipped but counted, as in a run; the first line that does not decode
// ends the transcript with a decode error naming its number. The log stamps thread ids
// as a run does: a thread.started event announces one, the events after it carry it.
Transcript decode_lines(AgentKind agent, const std::vector<std::string>& lines) {
    Transcript transcript;
    AgentDecoder decoder(agent);
    EventLog log("");
    uint64_t line_number = 0;
    for (const std::string& text : lines) {
        ++line_number;
        const std::string_view trimmed = trim_unicode_whitespace(text);
        if (trimmed.empty()) continue;
        if (auto result = decoder.decode(trimmed, log); !result) {
            transcript.error =
                RunError::decode(line_number, std::move(result).error(), std::string(trimmed));
            break;
        }
    }
    transcript.events = log.to_list();
    return transcript;
}

py::tuple decode_for_python(const std::string& agent_name, py::handle lines) {
    Result<AgentKind> agent = parse_agent_kind(agent_name);
    if (!agent) {
        PyErr_SetObject(PyExc_ValueError,
                        to_py_str(agent.error().detail() + " (agents: " + listed_values(agent_names()) + ")").ptr());
        throw py::error_already_set();
    }
    std::vector<std::string> texts;
    try {
        texts = convert_str_list(lines);
    } catch (const ConversionError& error) {
        throw py::type_error(std::string("argument 'lines': ") + error.what());
    }
    Transcript transcript = without_gil([&] { return decode_lines(agent.value(), texts); });
    py::list events = events_to_py_list(transcript.events);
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
