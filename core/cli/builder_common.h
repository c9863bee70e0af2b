// Checks, messages and argument helpers that the command-line builders share.
#pragma once

#include <optional>
#include <string>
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

// Appends flag, value for each value, in order (the flag repeated, never joined).
inline void add_each(std::vector<std::string>& args, const char* flag,
                     const std::vector<std::string>& values) {
    for (const auto& value : values) {
        args.emplace_back(flag);
        args.push_back(value);
    }
}

// The tail that the claude and grok command lines share: the schema text, then the
// resume flags.
inline void add_schema_and_resume(std::vector<std::string>& args,
                                  std::optional<std::string> schema, const RunRequest& request) {
    if (schema) {
        args.emplace_back("--json-schema");
        args.push_back(std::move(*schema));
    }
    if (is_given(request.resume_id)) {
        args.emplace_back("--resume");
        args.push_back(*request.resume_id);
    }
    if (request.resume_last) args.emplace_back("--continue");
}

}  // namespace velquin::cli_detail
