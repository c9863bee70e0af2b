#include "python/src/error_state.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "core/request/run_request.h"
#include "python/src/conversion.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// The display text is built from the detail, so the detail is what a state keeps for
// the kinds that have one; an exit error's detail is its standard error, kept as "stderr".
bool has_detail(ErrorKind kind) {
    return kind != ErrorKind::PromptRequired && kind != ErrorKind::Cancelled && kind != ErrorKind::Exit;
}

py::object text_or_none(const std::string& text) {
    if (text.empty()) return py::none();
    return to_py_str(text);
}

py::dict fields_of(const RunError& error) {
    py::dict fields;
    fields["detail"] = has_detail(error.kind()) ? py::object(to_py_str(error.detail())) : py::none();
    fields["errno"] = to_py_optional_int(error.os_error());
    fields["program"] = text_or_none(error.program());
    fields["directory"] = text_or_none(error.directory());
    fields["closed_set"] = text_or_none(error.closed_set());
    return fields;
}

ErrorKind read_error_kind(StateReader& r) {
    static constexpr ErrorKind kKinds[] = {
        ErrorKind::PromptRequired, ErrorKind::InvalidRequest, ErrorKind::Exit,
        ErrorKind::Decode,         ErrorKind::Codex,          ErrorKind::Claude,
        ErrorKind::Grok,           ErrorKind::Cancelled,      ErrorKind::Process};
    std::string text = r.text("kind");
    std::string valid;
    for (ErrorKind kind : kKinds) {
        if (text == error_kind_text(kind)) return kind;
        valid += std::string(valid.empty() ? "" : ", ") + "'" + error_kind_text(kind) + "'";
    }
    throw py::value_error(r.path() + ".kind: unknown error kind '" + text + "' (kinds: " + valid + ")");
}

// ---- The detail of a state -----------------------------------------------------------
// A state gives the display text: the detail is that text less the words RunError::message
// puts in front, and a bare detail (a state written by hand) is taken as it is.

std::string without_prefix(const std::string& message, std::string_view prefix) {
    if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
    return message;
}

std::string detail_from_message(ErrorKind kind, const std::string& message, uint32_t line) {
    switch (kind) {
        case ErrorKind::InvalidRequest: return without_prefix(message, "velquin: invalid request: ");
        case ErrorKind::Decode:
            return without_prefix(message, "decode agent JSONL line " + std::to_string(line) + ": ");
        case ErrorKind::Process: return without_prefix(message, "agent process error: ");
        default: return message;
    }
}

// The program a process error's detail says was not found, in the words a failed spawn
// writes (core/process/spawn_error.h): read back only for a state without the fields, one
// written by hand or saved before errors carried them.
std::string program_named_missing(const std::string& detail) {
    static constexpr std::string_view kOpen = "(os error 2): program '";
    size_t open = detail.find(kOpen);
    if (open == std::string::npos) return {};
    size_t start = open + kOpen.size();
    size_t close = detail.rfind("' not found");
    if (close == std::string::npos || close < start) return {};
    return detail.substr(start, close - start);
}

struct ErrorState {
    ErrorKind kind = ErrorKind::Process;
    std::string detail;
    std::optional<int32_t> code;
    std::optional<std::string> stderr_text;
    std::optional<uint32_t> line;
    std::optional<std::string> raw_line;
    bool bare = false;
};

RunError error_of(ErrorState s) {
    switch (s.kind) {
        case ErrorKind::PromptRequired: return RunError::prompt_required();
        case ErrorKind::InvalidRequest:
            return s.bare ? RunError::invalid_request_bare(std::move(s.detail))
                          : RunError::invalid_request(std::move(s.detail));
        case ErrorKind::Exit: return RunError::exit(s.code.value_or(0), s.stderr_text.value_or(""));
        case ErrorKind::Decode: return RunError::decode(s.line.value_or(0), std::move(s.detail), std::move(s.raw_line));
        case ErrorKind::Codex:
        case ErrorKind::Claude:
        case ErrorKind::Grok: return RunError::agent(s.kind, std::move(s.detail));
        case ErrorKind::Cancelled: return RunError::cancelled();
        case ErrorKind::Process: return RunError::process(std::move(s.detail));
    }
    return RunError::process(std::move(s.detail));
}

}  // namespace

void add_error_fields(py::dict& state, const RunError& error) {
    if (error.raw_line()) state["raw_line"] = to_py_str(*error.raw_line());
    py::dict fields = fields_of(error);
    // The detail is the display text less its prefix, which the message keeps.
    PyDict_DelItemString(fields.ptr(), "detail");
    for (auto [name, value] : fields) {
        if (!value.is_none()) state[name] = value;
    }
}

RunError read_error(StateReader& r) {
    ErrorState s;
    s.kind = read_error_kind(r);
    std::string message = r.text("message");
    s.code = r.optional_integer<int32_t>("code");
    s.stderr_text = r.optional_text("stderr");
    s.line = r.optional_integer<uint32_t>("line");
    s.raw_line = r.optional_text("raw_line");
    auto os_error = r.optional_integer<int>("errno");
    std::string program = r.optional_text("program").value_or("");
    std::string directory = r.optional_text("directory").value_or("");
    std::string closed_set = r.optional_text("closed_set").value_or("");
    // None or absent: the reason the error's own fields give (an exit error's standard
    // error), which is the reason a state of such an error holds.
    std::optional<std::string> reason = r.optional_text("reason");
    auto refuse = [&](bool present, const char* field, const char* owner) {
        if (present) throw py::value_error(r.path() + "." + field + ": only " + owner + " errors have one");
    };
    refuse(s.code && s.kind != ErrorKind::Exit, "code", "'exit'");
    refuse(s.stderr_text && s.kind != ErrorKind::Exit, "stderr", "'exit'");
    refuse(s.line && s.kind != ErrorKind::Decode, "line", "'decode'");
    refuse(s.raw_line && s.kind != ErrorKind::Decode, "raw_line", "'decode'");
    refuse((os_error || !program.empty() || !directory.empty()) && s.kind != ErrorKind::Process,
           "errno", "'process'");
    refuse(!closed_set.empty() && s.kind != ErrorKind::InvalidRequest, "closed_set", "'invalidRequest'");

    s.detail = detail_from_message(s.kind, message, s.line.value_or(0));
    s.bare = s.kind == ErrorKind::InvalidRequest && s.detail == message;
    if (s.kind == ErrorKind::Process && !os_error && program.empty() && directory.empty()) {
        program = program_named_missing(s.detail);
        if (!program.empty()) os_error = ENOENT;
    }
    RunError error = error_of(std::move(s));
    if (os_error || !program.empty() || !directory.empty()) {
        error = std::move(error).with_os_cause(os_error.value_or(0), std::move(program), std::move(directory));
    }
    if (!closed_set.empty()) error = std::move(error).with_closed_set(std::move(closed_set));
    if (reason) error = std::move(error).with_reason(std::move(*reason));
    return error;
}

void register_error_fields(py::module_& module) {
    module.def(
        "_error_fields", [](const PyError& error) { return fields_of(*error.error); }, py::arg("error"),
        "_error_fields(error)\n--\n\n"
        "The error's fields: 'detail' (the agent's own text, or what went wrong), 'errno', "
        "'program' (not found), 'directory' (missing), 'closed_set' (the set a refused value "
        "is not in); None where the error has none.");
    module.def(
        "_closed_sets",
        [] {
            py::dict sets;
            for (const ClosedSet& set : closed_sets()) {
                py::tuple values(set.values.size());
                for (size_t i = 0; i < set.values.size(); ++i) values[i] = to_py_str(set.values[i]);
                sets[set.name] = values;
            }
            return sets;
        },
        "_closed_sets()\n--\n\n"
        "The closed sets of texts, by the name their messages use: 'agent', 'sandbox mode', "
        "'approval policy', 'permission mode'.");
}

}  // namespace velquin::python
