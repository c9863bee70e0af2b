// build_claude_invocation: the `claude -p --output-format stream-json` command line.
#include "core/cli/builders.h"
#include "core/cli/builder_common.h"
#include "core/cli/schema_file.h"

namespace velquin {

namespace {

using namespace cli_detail;

// The name of the first request field, in the documented order, that the Claude CLI has
// no counterpart for; nullptr when none is set.
const char* first_unsupported_claude_field(const RunRequest& request) {
    if (!request.images.empty()) return "images";
    if (is_given(request.profile)) return "profile";
    if (request.sandbox) return "sandbox";
    if (request.approval) return "approval";
    return first_codex_only_field(request);
}

std::optional<RunError> validate_claude(const RunRequest& request) {
    if (prompt_missing(request)) return RunError::prompt_required();
    if (both_schemas_given(request)) return RunError::invalid_request(kSchemasExclusive);
    if (resume_id_and_last(request)) return RunError::invalid_request(kResumeExclusive);
    if (const char* field = first_unsupported_claude_field(request)) {
        return RunError::invalid_request(std::string(field) +
                                         " is not supported by the claude agent");
    }
    return std::nullopt;
}

}  // namespace

Result<AgentInvocation> build_claude_invocation(const RunRequest& request) {
    if (auto failure = validate_claude(request)) return std::move(*failure);
    auto schema = schema_text(request);
    if (!schema) return std::move(schema).error();

    AgentInvocation invocation;
    auto& args = invocation.args;
    args = {"-p", "--output-format", "stream-json", "--verbose"};
    if (is_given(request.model)) add_option(args, "--model", *request.model);
    if (is_given(request.permission_mode)) {
        add_option(args, "--permission-mode", *request.permission_mode);
    }
    add_each(args, "--allowed-tools", request.allowed_tools);
    add_each(args, "--disallowed-tools", request.disallowed_tools);
    if (request.dangerously_bypass_sandbox) args.emplace_back("--dangerously-skip-permissions");
    if (!request.persistent) args.emplace_back("--no-session-persistence");
    add_each(args, "--add-dir", request.add_dirs);
    add_schema_and_resume(args, std::move(schema).value(), request);

    invocation.stdin_text = agent_input_text(request);
    if (is_given(request.dir)) invocation.working_dir = *request.dir;
    return invocation;
}

}  // namespace velquin
