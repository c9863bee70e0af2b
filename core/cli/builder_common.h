// Checks, messages and argument helpers that the command-line builders share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/request/run_request.h"

namespace velquin::cli_detail {

inline constexpr const char* kSchemasExclusive =
    "output schema path and inline schema are mutually exclusive";
inline constexpr const char* kResumeExclusive = "resume id and resume last are mutually exclusive";

// First check of every builder: nothing to say to the agent.
inline bool prompt_missing(const RunRequest& request) {
    return request.prompt.empty() && !request.stdin_text;
}

inline bool both_schemas_given(const RunRequest& request) {
    return is_given(request.output_schema) && is_given(request.output_schema_path);
}

inline bool resume_id_and_last(const RunRequest& request) {
    return is_given(request.resume_id) && request.resume_last;
}

// Resuming: a non-empty resume id, or resume_last.
inline bool is_resuming(const RunRequest& request) {
    return is_given(request.resume_id) || request.resume_last;
}

// The request fields that only the codex agent understands, in the order in which the
// claude and grok builders check them (after their own first entries): the name of the
// first one set, or nullptr.
inline const char* first_codex_only_field(const RunRequest& request) {
    if (!request.config.empty()) return "config overrides";
    if (!request.enable.empty()) return "enable flags";
    if (!request.disable.empty()) return "disable flags";
    if (request.strict_config) return "strict config";
    if (request.ignore_user_config) return "ignore user config";
    if (request.ignore_rules) return "ignore rules";
    if (request.require_git_repo) return "require git repo";
    if (is_given(request.output_last_message_path)) return "output last message path";
    if (request.dangerously_bypass_hooks) return "dangerously bypass hooks";
    if (request.resume_all) return "resume all";
    return nullptr;
}

// A value that the agent's option parser would take for an option of its own when it
// stands alone in the argument vector.
inline bool reads_as_option(std::string_view value) { return value.starts_with('-'); }

// Appends an option and its value. The value goes in its own argument, as always; one that
// starts with '-' goes joined to the long name instead (`--model=-x`), the one form in
// which every agent reads it as the value. Alone it could be taken for an option: the
// Claude CLI reads `--resume --dangerously-skip-permissions` as a bare --resume plus that
// flag, and the Codex CLI fails on `-m -x`.
inline void add_option(std::vector<std::string>& args, const char* flag, const char* long_name,
                       std::string value) {
    if (reads_as_option(value)) {
        args.push_back(std::string(long_name) + '=' + value);
        return;
    }
    args.emplace_back(flag);
    args.push_back(std::move(value));
}

// The same for an option that has only its long name.
inline void add_option(std::vector<std::string>& args, const char* long_name,
                       std::string value) {
    add_option(args, long_name, long_name, std::move(value));
}

// add_option for each value, in order (the option repeated, never one list).
inline void add_each(std::vector<std::string>& args, const char* flag, const char* long_name,
                     const std::vector<std::string>& values) {
    for (const auto& value : values) add_option(args, flag, long_name, value);
}

inline void add_each(std::vector<std::string>& args, const char* long_name,
                     const std::vector<std::string>& values) {
    add_each(args, long_name, long_name, values);
}

// The tail that the claude and grok command lines share: the schema text, then the
// resume flags.
inline void add_schema_and_resume(std::vector<std::string>& args,
                                  std::optional<std::string> schema, const RunRequest& request) {
    if (schema) add_option(args, "--json-schema", std::move(*schema));
    if (is_given(request.resume_id)) add_option(args, "--resume", *request.resume_id);
    if (request.resume_last) args.emplace_back("--continue");
}

}  // namespace velquin::cli_detail
