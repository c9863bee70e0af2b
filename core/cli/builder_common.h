// Checks, messages and argument helpers that the command-line builders share.
#pragma once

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

// Appends flag, value for each value, in order (the flag repeated, never joined).
inline void add_each(std::vector<std::string>& args, const char* flag,
                     const std::vector<std::string>& values) {
    for (const auto& value : values) {
        args.emplace_back(flag);
        args.push_back(value);
    }
}

}  // namespace velquin::cli_detail
