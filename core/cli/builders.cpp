// build_invocation: the builder of the runner's agent, with the runner's defaults.
#include "core/cli/builders.h"

namespace velquin {

// Picks the builder by options.agent. Only the Grok builder takes the format picker, and the
// Claude builder gets no sandbox, approval or temp-directory defaults.
Result<AgentInvocation> build_invocation(const RunnerOptions& options, const RunRequest& request,
                                         const std::optional<std::string>& tmpdir,
                                         const GrokFormatPicker& pick_grok_format) {
    // This check runs before any builder, so a Codex or Grok runner with text deltas gives an
    // invalid-request error.
    if (options.text_deltas && options.agent != AgentKind::Claude) {
        return RunError::invalid_request(std::string("text deltas are not supported by the ") +
                                         agent_kind_text(options.agent) + " agent");
    }
    switch (options.agent) {
        case AgentKind::Claude: return build_claude_invocation(request, options.text_deltas);
        case AgentKind::Grok:
            return build_grok_invocation(request, options.default_sandbox,
                                         options.default_approval, tmpdir, pick_grok_format);
        // Codex breaks out to the call after the switch, and that call also serves any value
        // outside the three cases.
        case AgentKind::Codex: break;
    }
    return build_codex_invocation(request, options.default_sandbox, options.default_approval,
                                  tmpdir);
}

}  // namespace velquin
