// build_grok_invocation: the `grok` command line with its prompt file, in the output
// format that the installed program accepts
#include <variant>

#include "core/cli/builders.h"
#include "core/cli/builder_common.h"
#include "core/cli/schema_file.h"
#include "core/errors/os_error.h"

namespace velquin {

namespace {

using namespace cli_detail;

// The Grok CLI's own sandbox names.
const char* grok_sandbox_text(SandboxMode mode) {
    switch (mode) {
        case SandboxMode::ReadOnly: return "read-only";
        case SandboxMode::WorkspaceWrite: return "workspace";
        case SandboxMode::DangerFullAccess: return "off";
    }
    return "read-only";
}

// The permission mode that stands for an approval policy.
const char* grok_permission_mode(ApprovalPolicy policy) {
    switch (policy) {
        case ApprovalPolicy::Untrusted:
        case ApprovalPolicy::OnRequest: return "default";
        case ApprovalPolicy::Never: return "dontAsk";
    }
    return "dontAsk";
}

// The name of the first request field, in the documented order, that the Grok CLI has no
// counterpart for; nullptr when none is set.
const char* first_unsupported_grok_field(const RunRequest& request) {
    if (!request.add_dirs.empty()) return "add dirs";
    if (!request.images.empty()) return "images";
    return first_codex_only_field(request);
}

std::optional<RunError> validate_grok(const RunRequest& request) {
    if (prompt_missing(request)) return RunError::prompt_required();
    if (both_schemas_given(request)) return RunError::invalid_request(kSchemasExclusive);
    if (resume_id_and_last(request)) return RunError::invalid_request(kResumeExclusive);
    if (request.approval && is_given(request.permission_mode)) {
        return RunError::invalid_request(
            "approval and permission mode are mutually exclusive for the grok agent");
    }
    if (const char* field = first_unsupported_grok_field(request)) {
        return RunError::invalid_request(std::string(field) +
                                         " is not supported by the grok agent");
    }
    return std::nullopt;
}

}  // namespace

Result<AgentInvocation> build_grok_invocation(const RunRequest& request,
                                              SandboxMode default_sandbox,
                                              ApprovalPolicy default_approval,
                                              const std::optional<std::string>& tmpdir,
                                              const GrokFormatPicker& pick_format) {
    if (auto failure = validate_grok(request)) return std::move(*failure);
    GrokOutputFormat format = GrokOutputFormat::StreamingMessagesJson;
    if (pick_format) {
        auto picked = pick_format();
        if (!picked) return std::move(picked).error();
        format = *picked;
    }

    AgentInvocation invocation;
    auto created =
        create_temp_file(tmpdir, "velquin-grok-prompt-", ".md", agent_input_text(request));
    if (!created) return RunError::process(os_error_text(created.error()));
    invocation.temp_files.push_back(std::move(created).value());
    const std::string prompt_path = invocation.temp_files.back().path();

    // On failure the invocation goes out of scope and its prompt file with it.
    auto schema = schema_text(request);
    if (!schema) return std::move(schema).error();

    auto& args = invocation.args;
    // The prompt path is absolute (temp files are made under an absolute directory), so it
    // never reads as an option.
    args = {"--no-auto-update", "--output-format", grok_output_format_text(format),
            "--verbatim", "--prompt-file", prompt_path};
    if (is_given(request.dir)) add_option(args, "--cwd", *request.dir);
    if (is_given(request.model)) add_option(args, "--model", *request.model);
    if (is_given(request.profile)) add_option(args, "--agent", *request.profile);
    if (request.dangerously_bypass_sandbox) {
        args.insert(args.end(), {"--sandbox", "off", "--permission-mode", "bypassPermissions"});
    } else {
        if (request.sandbox || !is_resuming(request)) {
            args.emplace_back("--sandbox");
            args.emplace_back(grok_sandbox_text(request.sandbox.value_or(default_sandbox)));
        }
        if (is_given(request.permission_mode)) {
            add_option(args, "--permission-mode", *request.permission_mode);
        } else {
            args.emplace_back("--permission-mode");
            args.emplace_back(grok_permission_mode(request.approval.value_or(default_approval)));
        }
    }
    add_each(args, "--allow", request.allowed_tools);
    add_each(args, "--deny", request.disallowed_tools);
    add_schema_and_resume(args, std::move(schema).value(), request);

    // The prompt travels in the file; the child's standard input is closed empty.
    invocation.stdin_text.clear();
    return invocation;
}

}  // namespace velquin
