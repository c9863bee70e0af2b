// RunError: the one typed failure of the whole system, from request validation to the
// account queries. Its kind and display text are what Python callers see in PyError.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace velquin {

enum class ErrorKind {
    PromptRequired,
    InvalidRequest,
    Exit,
    Decode,
    Codex,
    Claude,
    Grok,
    Cancelled,
    Process,
};

// "promptRequired", "invalidRequest", "exit", ... as shown in PyError.kind.
const char* error_kind_text(ErrorKind kind);

class RunError {
public:
    static RunError prompt_required();
    // Builder validation failure: displays "velquin: invalid request: " + detail.
    static RunError invalid_request(std::string detail);
    // Failure found while converting arguments at the Python boundary: the message is
    // shown as given, without the invalid-request prefix.
    static RunError invalid_request_bare(std::string message);
    // Its reason is what the standard error says went wrong (failure_reason.h), if anything.
    static RunError exit(int32_t code, std::string stderr_text);
    static RunError decode(uint64_t line_number, std::string message,
                           std::optional<std::string> raw_line = std::nullopt);
    // The agent reported a failure; `message` is the complete display text.
    static RunError agent(ErrorKind kind, std::string message);
    static RunError cancelled();
    static RunError process(std::string text);
    // A failure inside this library (an allocation failure, say) caught where a task
    // ended: "internal error: " followed by what the exception says.
    static RunError internal(std::exception_ptr error);
    // A process error whose message is `prefix` followed by the inner error's display text.
    static RunError process_wrapping(const std::string& prefix, const RunError& inner);
    // The invalid-request error for a text outside one of the closed sets ("sandbox
    // mode", ...): displays "unknown <set>: <value>" and names the set as a field.
    static RunError unknown_value(const char* set, const std::string& value);

    // The same error shown without the invalid-request prefix, its fields kept.
    RunError shown_bare() &&;
    // The same error carrying the operating-system failure behind it: the error number,
    // and the program that was not found or the working directory that was missing.
    RunError with_os_cause(int error_number, std::string program, std::string directory) &&;
    // The same error naming the closed set its refused value is not in.
    RunError with_closed_set(std::string set) &&;
    // The same error carrying the agent's own reason for the failure (what it wrote to
    // standard error, the errors of its result line) or the cause behind a failed start,
    // where the display text does not say it. An empty reason leaves the error without one.
    RunError with_reason(std::string reason) &&;

    ErrorKind kind() const { return kind_; }
    const char* kind_text() const { return error_kind_text(kind_); }
    // The display text ("agent exited with code 3", "agent run cancelled", ...).
    std::string message() const;
    // The payload text: the detail, the agent message, the decode message or the
    // process error text; the standard error text for exit errors.
    const std::string& detail() const { return text_; }

    // Python view fields: set only for the kinds that carry them.
    std::optional<int32_t> code() const;
    std::optional<std::string> stderr_text() const;
    std::optional<uint32_t> line() const;
    const std::optional<std::string>& raw_line() const { return raw_line_; }

    // Structured fields, so that callers never parse the display text.
    std::optional<int> os_error() const;
    const std::string& program() const { return program_; }
    const std::string& directory() const { return directory_; }
    const std::string& closed_set() const { return closed_set_; }
    const std::optional<std::string>& reason() const { return reason_; }

    bool operator==(const RunError&) const = default;

private:
    RunError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    ErrorKind kind_;
    std::string text_;
    bool bare_ = false;
    int32_t exit_code_ = 0;
    uint64_t line_number_ = 0;
    std::optional<std::string> raw_line_;
    int os_error_ = 0;  // 0: no operating-system failure behind the error
    std::string program_;
    std::string directory_;
    std::string closed_set_;
    std::optional<std::string> reason_;
};

}  // namespace velquin
