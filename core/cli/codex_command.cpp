// build_codex_invocation: the `codex exec` command line; build_codex_conversation_invocation:
// the `codex app-server` one.
#include <variant>

#include "core/cli/builders.h"
#include "core/cli/builder_common.h"
#include "core/errors/os_error.h"

namespace velquin {

namespace {

using namespace cli_detail;

// The first checks of every codex command line.
std::optional<RunError> validate_codex_common(const RunRequest& request) {
    if (prompt_missing(request)) return RunError::prompt_required();
    if (is_given(request.permission_mode) || !request.allowed_tools.empty() ||
        !request.disallowed_tools.empty()) {
        return RunError::invalid_request(
            "permission mode and tool filters require the claude agent");
    }
    return std::nullopt;
}

// The configuration overrides, in `codex exec` and `codex app-server` alike.
void add_config_overrides(std::vector<std::string>& args, const RunRequest& request) {
    for (const auto& entry : request.config) {
        add_option(args, "-c", "--config",
                   entry.key.empty() ? entry.value : entry.key + "=" + entry.value);
    }
}

// Validation in the documented order; the first failure wins, nothing is created before.
std::optional<RunError> validate_codex(const RunRequest& request) {
    if (auto failure = validate_codex_common(request)) return failure;
    if (both_schemas_given(request)) return RunError::invalid_request(kSchemasExclusive);
    if (resume_id_and_last(request)) return RunError::invalid_request(kResumeExclusive);
    const bool resuming = is_resuming(request);
    if (request.resume_all && !resuming) {
        return RunError::invalid_request("resume all requires resume id or resume last");
    }
    if (resuming && (is_given(request.dir) || is_given(request.profile) ||
                     !request.add_dirs.empty())) {
        return RunError::invalid_request(
            "dir, add dirs, and profile are not supported by codex exec resume");
    }
    // The session id is a positional argument of `codex exec resume`, so no joined form
    // can carry it: one that starts with '-' would be read as a flag, such as
    // --dangerously-bypass-approvals-and-sandbox.
    if (is_given(request.resume_id) && reads_as_option(*request.resume_id)) {
        return RunError::invalid_request("resume id must not start with '-'");
    }
    return std::nullopt;
}

}  // namespace

Result<AgentInvocation> build_codex_invocation(const RunRequest& request,
                                               SandboxMode default_sandbox,
                                               ApprovalPolicy default_approval,
                                               const std::optional<std::string>& tmpdir) {
    if (auto failure = validate_codex(request)) return std::move(*failure);
    const bool resuming = is_resuming(request);

    AgentInvocation invocation;
    std::string schema_path;
    if (request.output_schema_path) schema_path = *request.output_schema_path;
    if (is_given(request.output_schema)) {
        auto created = create_temp_file(tmpdir, "velquin-schema-", ".json", *request.output_schema);
        if (!created) return RunError::process(os_error_text(created.error()));
        schema_path = created->path();
        invocation.temp_files.push_back(std::move(created).value());
    }

    auto& args = invocation.args;
    args.emplace_back("exec");
    if (resuming) args.emplace_back("resume");
    args.emplace_back("--json");
    if (!resuming) {
        args.emplace_back("--color");
        args.emplace_back("never");
    }
    if (request.strict_config) args.emplace_back("--strict-config");
    if (is_given(request.model)) add_option(args, "-m", "--model", *request.model);
    if (!resuming && is_given(request.profile)) {
        add_option(args, "-p", "--profile", *request.profile);
    }
    add_each(args, "--enable", request.enable);
    add_each(args, "--disable", request.disable);
    add_each(args, "-i", "--image", request.images);
    if (!request.require_git_repo) args.emplace_back("--skip-git-repo-check");
    if (!request.persistent) args.emplace_back("--ephemeral");
    if (request.ignore_user_config) args.emplace_back("--ignore-user-config");
    if (request.ignore_rules) args.emplace_back("--ignore-rules");
    const CodexSafety safety = codex_safety(request, default_sandbox, default_approval);
    if (safety.bypass) {
        args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
    } else {
        const char* sandbox = safety.sandbox;
        if (resuming) {
            // `codex exec resume` has no --sandbox flag: a configuration override instead.
            args.emplace_back("-c");
            args.push_back(std::string("sandbox_mode=\"") + sandbox + "\"");
        } else {
            args.emplace_back("--sandbox");
            args.emplace_back(sandbox);
        }
        args.emplace_back("-c");
        args.push_back(std::string("approval_policy=\"") + safety.approval_policy + "\"");
    }
    if (request.dangerously_bypass_hooks) args.emplace_back("--dangerously-bypass-hook-trust");
    if (!resuming) {
        if (is_given(request.dir)) add_option(args, "-C", "--cd", *request.dir);
        add_each(args, "--add-dir", request.add_dirs);
    }
    if (!schema_path.empty()) add_option(args, "--output-schema", std::move(schema_path));
    if (is_given(request.output_last_message_path)) {
        add_option(args, "-o", "--output-last-message", *request.output_last_message_path);
    }
    add_config_overrides(args, request);
    if (request.resume_last) args.emplace_back("--last");
    if (request.resume_all) args.emplace_back("--all");
    if (is_given(request.resume_id)) args.push_back(*request.resume_id);
    args.emplace_back("-");

    invocation.stdin_text = agent_input_text(request);
    return invocation;
}

namespace {

// What a conversation cannot carry yet: each of these would change the work silently if
// dropped, so the request is refused instead. The name of the first one set, or nullptr.
const char* first_field_without_conversation(const RunRequest& request) {
    if (is_resuming(request) || request.resume_all) return "resume";
    if (is_given(request.output_schema) || is_given(request.output_schema_path)) {
        return "output schema";
    }
    if (is_given(request.output_last_message_path)) return "output last message path";
    if (!request.images.empty()) return "images";
    if (!request.add_dirs.empty()) return "add dirs";
    // `codex app-server` has no flag for these, and ignores the top-level ones.
    if (is_given(request.profile)) return "profile";
    if (request.ignore_user_config) return "ignore user config";
    if (request.ignore_rules) return "ignore rules";
    if (request.dangerously_bypass_hooks) return "dangerously bypass hooks";
    return nullptr;
}

}  // namespace

Result<AgentInvocation> build_codex_conversation_invocation(const RunnerOptions& options,
                                                            const RunRequest& request) {
    if (auto failure = validate_codex_common(request)) return std::move(*failure);
    if (const char* field = first_field_without_conversation(request)) {
        return RunError::invalid_request(std::string(field) +
                                         " is not supported in a codex conversation");
    }
    (void)options;  // the sandbox and approval defaults go to thread/start
    AgentInvocation invocation;
    auto& args = invocation.args;
    args.emplace_back("app-server");
    if (request.strict_config) args.emplace_back("--strict-config");
    add_each(args, "--enable", request.enable);
    add_each(args, "--disable", request.disable);
    add_config_overrides(args, request);
    if (is_given(request.dir)) invocation.working_dir = *request.dir;
    return invocation;
}

}  // namespace velquin
