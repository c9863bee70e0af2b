/*
 * Builds RunError values through named factories, each setting the kind and only the fields that
 * kind uses. message() adds the kind's fixed prefix to the stored text, while code(),
 * stderr_text() and line() answer only for the kind that owns the field. Chained && modifiers
 * attach a reason, closed set, bare display or OS cause to an error being built.
 */
#include "core/errors/run_error.h"

#include <limits>

#include "core/errors/failure_reason.h"

namespace velquin {

// Wire names for each kind, in camelCase.
const char* error_kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::PromptRequired: return "promptRequired";
        case ErrorKind::InvalidRequest: return "invalidRequest";
        case ErrorKind::Exit: return "exit";
        case ErrorKind::Decode: return "decode";
        case ErrorKind::Codex: return "codex";
        case ErrorKind::Claude: return "claude";
        case ErrorKind::Grok: return "grok";
        case ErrorKind::Cancelled: return "cancelled";
        case ErrorKind::Process: return "process";
    }
    return "process";
}

RunError RunError::prompt_required() { return RunError(ErrorKind::PromptRequired, {}); }

RunError RunError::invalid_request(std::string detail) {
    return RunError(ErrorKind::InvalidRequest, std::move(detail));
}

RunError RunError::invalid_request_bare(std::string message) {
    RunError error(ErrorKind::InvalidRequest, std::move(message));
    error.bare_ = true;
    return error;
}

RunError RunError::exit(int32_t code, std::string stderr_text) {
    // The reason is taken before stderr_text is moved into the error, because a moved-from string
    // would give no reason. An empty reason leaves reason_ unset through with_reason.
    std::string reason = reason_from_stderr(stderr_text);
    RunError error(ErrorKind::Exit, std::move(stderr_text));
    error.exit_code_ = code;
    return std::move(error).with_reason(std::move(reason));
}

RunError RunError::decode(uint64_t line_number, std::string message,
                          std::optional<std::string> raw_line) {
    RunError error(ErrorKind::Decode, std::move(message));
    error.line_number_ = line_number;
    error.raw_line_ = std::move(raw_line);
    return error;
}

RunError RunError::agent(ErrorKind kind, std::string message) {
    return RunError(kind, std::move(message));
}

RunError RunError::cancelled() { return RunError(ErrorKind::Cancelled, {}); }

RunError RunError::process(std::string text) { return RunError(ErrorKind::Process, std::move(text)); }

// Rethrowing is the only way to reach what(). A null pointer, or a thrown value that is not a
// std::exception, keeps "unknown exception".
RunError RunError::internal(std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        what = exception.what();
    } catch (...) {
    }
    return process("internal error: " + what);
}

// The new text nests inner's full message: an inner process error "spawn failed" under prefix
// "launch: " reads "agent process error: launch: agent process error: spawn failed". The OS cause
// and the reason carry over, but the kind is always Process.
RunError RunError::process_wrapping(const std::string& prefix, const RunError& inner) {
    RunError error = process(prefix + inner.message());
    error.os_error_ = inner.os_error_;
    error.program_ = inner.program_;
    error.directory_ = inner.directory_;
    error.reason_ = inner.reason_;
    return error;
}

// For set "agent" and value "x" the message is "velquin: invalid request: unknown agent: x", with
// closed_set_ set to "agent".
RunError RunError::unknown_value(const char* set, const std::string& value) {
    return invalid_request(std::string("unknown ") + set + ": " + value).with_closed_set(set);
}

RunError RunError::with_closed_set(std::string set) && {
    closed_set_ = std::move(set);
    return std::move(*this);
}

RunError RunError::with_reason(std::string reason) && {
    // An empty reason clears any earlier one rather than storing an empty string.
    if (reason.empty()) {
        reason_.reset();
    } else {
        reason_ = std::move(reason);
    }
    return std::move(*this);
}

RunError RunError::shown_bare() && {
    bare_ = true;
    return std::move(*this);
}

RunError RunError::with_os_cause(int error_number, std::string program, std::string directory) && {
    os_error_ = error_number;
    program_ = std::move(program);
    directory_ = std::move(directory);
    return std::move(*this);
}

std::optional<int> RunError::os_error() const {
    // Zero stands for no OS cause, so an error number of 0 passed to with_os_cause reads back as
    // none.
    if (os_error_ == 0) return std::nullopt;
    return os_error_;
}

std::string RunError::message() const {
    switch (kind_) {
        case ErrorKind::PromptRequired: return "velquin: prompt or stdin is required";
        case ErrorKind::InvalidRequest:
            // A bare invalid request shows its text without the prefix.
            return bare_ ? text_ : "velquin: invalid request: " + text_;
        case ErrorKind::Exit: return "agent exited with code " + std::to_string(exit_code_);
        case ErrorKind::Decode:
            return "decode agent JSONL line " + std::to_string(line_number_) + ": " + text_;
        case ErrorKind::Codex:
        case ErrorKind::Claude:
        case ErrorKind::Grok: return text_;
        case ErrorKind::Cancelled: return "agent run cancelled";
        case ErrorKind::Process: return "agent process error: " + text_;
    }
    return text_;
}

std::optional<int32_t> RunError::code() const {
    if (kind_ != ErrorKind::Exit) return std::nullopt;
    return exit_code_;
}

std::optional<std::string> RunError::stderr_text() const {
    if (kind_ != ErrorKind::Exit) return std::nullopt;
    return text_;
}

std::optional<uint32_t> RunError::line() const {
    if (kind_ != ErrorKind::Decode) return std::nullopt;
    // Line numbers of a single run cannot realistically exceed 32 bits; saturate if so.
    if (line_number_ > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(line_number_);
}

}  // namespace velquin
