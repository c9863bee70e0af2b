/*
 * Maps the closed sets of option texts to and from their enumerations, lists them for messages,
 * and builds two derived views of a RunRequest: the sandbox and approval policy a codex agent
 * works under, and the text the agent reads. Each names array is indexed by its enumeration's
 * value, so each lookup in either direction depends on the array and the enum declaring their
 * members in the same order.
 */
#include "core/request/run_request.h"

namespace velquin {

namespace {

// Returns the index of the exact match cast to the enumeration, so the names array must list the
// texts in the enum's declaration order; for example "on-request" is index 1 and becomes
// ApprovalPolicy::OnRequest.
template <class Enum, size_t N>
Result<Enum> parse_exact(const std::string& text, const char* const (&names)[N],
                         const char* what) {
    for (size_t i = 0; i < N; ++i) {
        if (text == names[i]) return static_cast<Enum>(i);
    }
    return RunError::unknown_value(what, text);
}

constexpr const char* kAgentNames[] = {"codex", "claude", "grok"};
constexpr const char* kSandboxNames[] = {"read-only", "workspace-write", "danger-full-access"};
constexpr const char* kApprovalNames[] = {"untrusted", "on-request", "never"};
// Claude Code's modes (the Grok CLI takes "default" and "dontAsk" of them). The core passes
// a permission mode to the agent as given; the package refuses one outside this list.
constexpr const char* kPermissionModeNames[] = {"default", "acceptEdits", "plan",
                                                "bypassPermissions", "dontAsk"};

// The order here is the order closed_sets() promises, and agent_names() depends on agents staying
// first.
constexpr ClosedSet kClosedSets[] = {
    {"agent", kAgentNames},
    {"sandbox mode", kSandboxNames},
    {"approval policy", kApprovalNames},
    {"permission mode", kPermissionModeNames},
};

}  // namespace

std::span<const ClosedSet> closed_sets() { return kClosedSets; }

const ClosedSet& agent_names() { return kClosedSets[0]; }

// Example: the agents give "'codex', 'claude', 'grok'"; an empty set gives an empty string.
std::string listed_values(const ClosedSet& set) {
    std::string text;
    for (const char* value : set.values) {
        if (!text.empty()) text += ", ";
        text += std::string("'") + value + "'";
    }
    return text;
}

Result<AgentKind> parse_agent_kind(const std::string& text) {
    return parse_exact<AgentKind>(text, kAgentNames, "agent");
}
Result<SandboxMode> parse_sandbox_mode(const std::string& text) {
    return parse_exact<SandboxMode>(text, kSandboxNames, "sandbox mode");
}
Result<ApprovalPolicy> parse_approval_policy(const std::string& text) {
    return parse_exact<ApprovalPolicy>(text, kApprovalNames, "approval policy");
}

// Indexes the names array by the enum value, the reverse of parse_exact, so it needs the same
// ordering.
const char* agent_kind_text(AgentKind kind) { return kAgentNames[static_cast<int>(kind)]; }
const char* sandbox_mode_text(SandboxMode mode) { return kSandboxNames[static_cast<int>(mode)]; }
const char* approval_policy_text(ApprovalPolicy policy) {
    return kApprovalNames[static_cast<int>(policy)];
}

CodexSafety codex_safety(const RunRequest& request, SandboxMode default_sandbox,
                         ApprovalPolicy default_approval) {
    // The bypass overrides whatever sandbox and approval the request set.
    if (request.dangerously_bypass_sandbox) {
        return {sandbox_mode_text(SandboxMode::DangerFullAccess),
                approval_policy_text(ApprovalPolicy::Never), true};
    }
    return {sandbox_mode_text(request.sandbox.value_or(default_sandbox)),
            approval_policy_text(request.approval.value_or(default_approval)), false};
}

std::string agent_input_text(const RunRequest& request) {
    // An absent stdin_text leaves the prompt alone; a present but empty one is still wrapped when
    // the prompt is non-empty.
    if (!request.stdin_text) return request.prompt;
    if (request.prompt.empty()) return *request.stdin_text;
    std::string text;
    // The 20 extra bytes are the two tag lines appended below, ten characters each.
    text.reserve(request.prompt.size() + request.stdin_text->size() + 20);
    text += request.prompt;
    text += "\n\n<stdin>\n";
    text += *request.stdin_text;
    text += "\n</stdin>\n";
    return text;
}

}  // namespace velquin
