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

// The command line both a one-shot run and a conversation start with: the request's
// settings after `leading`.
Result<AgentInvocation> claude_invocation(const RunRequest& request, std::vector<std::string> leading) {
    if (auto failure = validate_claude(request)) return std::move(*failure);
    auto schema = schema_text(request);
    if (!schema) return std::move(schema).error();

    AgentInvocation invocation;
    auto& args = invocation.args;
    args = std::move(leading);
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
    if (is_given(request.dir)) invocation.working_dir = *request.dir;
    return invocation;
}

}  // namespace

Result<AgentInvocation> build_claude_invocation(const RunRequest& request, bool text_deltas) {
    std::vector<std::string> leading = {"-p", "--output-format", "stream-json", "--verbose"};
    if (text_deltas) leading.emplace_back("--include-partial-messages");
    auto invocation = claude_invocation(request, std::move(leading));
    if (!invocation) return invocation;
    invocation.value().stdin_text = agent_input_text(request);
    return invocation;
}

// The prompt is the conversation's first user message, which its protocol writes: it is
// left in stdin_text for the conversation to take, never on the command line. Text deltas are always asked for: a
// conversation is what a front end that shows the answer as it is written uses.
Result<AgentInvocation> build_claude_conversation_invocation(const RunRequest& request,
                                                             bool host_answers_permissions) {
    std::vector<std::string> leading = {"-p", "--input-format", "stream-json", "--output-format",
                                        "stream-json", "--verbose", "--include-partial-messages"};
    // "stdio": the agent puts each permission question to this side as a control request
    // (the pinned 2.1.197 and 2.1.346 both take it; 2.1.346's --permission-prompts host
    // alone leaves the questions to its configured rules).
    if (host_answers_permissions) {
        leading.insert(leading.end(), {"--permission-prompt-tool", "stdio"});
    }
    auto invocation = claude_invocation(request, std::move(leading));
    if (!invocation) return invocation;
    invocation.value().stdin_text = agent_input_text(request);
    return invocation;
}

}  // namespace velquin
