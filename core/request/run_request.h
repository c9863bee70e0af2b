// RunRequest: one run as the caller describes it, and the enumerations it uses.
// Plain data: the command-line builders validate it against the selected agent.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/result.h"
#include "core/text/env_pairs.h"

namespace velquin {

enum class AgentKind { Codex, Claude, Grok };
enum class SandboxMode { ReadOnly, WorkspaceWrite, DangerFullAccess };
enum class ApprovalPolicy { Untrusted, OnRequest, Never };

// Exact, case-sensitive parsing; a failure is an invalid-request error whose detail is
// "unknown agent: X", "unknown sandbox mode: X" or "unknown approval policy: X".
Result<AgentKind> parse_agent_kind(const std::string& text);
Result<SandboxMode> parse_sandbox_mode(const std::string& text);
Result<ApprovalPolicy> parse_approval_policy(const std::string& text);

// A closed set of texts, named as its messages name it ("sandbox mode", ...): the one list
// of its values, which the package's checks, type names and messages derive from.
struct ClosedSet {
    const char* name;
    std::span<const char* const> values;
};
// Agents, sandbox modes, approval policies and permission modes, in that order.
std::span<const ClosedSet> closed_sets();
// "'codex', 'claude', 'grok'": the values as messages list them.
std::string listed_values(const ClosedSet& set);
const ClosedSet& agent_names();

const char* agent_kind_text(AgentKind kind);          // "codex", "claude", "grok"
const char* sandbox_mode_text(SandboxMode mode);      // "read-only", ...
const char* approval_policy_text(ApprovalPolicy policy);  // "untrusted", ...

struct ConfigOverride {
    std::string key;
    std::string value;
    bool operator==(const ConfigOverride&) const = default;
};

// What the caller does with a run's events; not part of what the agent is asked.
struct EventDelivery {
    bool stream = true;  // somebody reads the session's event stream (run() does not)
    bool keep = true;    // the outcome keeps every event
};

struct RunRequest {
    std::string prompt;
    std::optional<std::string> stdin_text;  // counts as given whenever present, even empty
    std::optional<std::string> dir;
    std::vector<std::string> add_dirs;
    std::vector<std::string> images;
    std::optional<std::string> model;
    std::optional<std::string> profile;
    std::optional<SandboxMode> sandbox;
    std::optional<ApprovalPolicy> approval;
    std::optional<std::string> permission_mode;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
    std::vector<ConfigOverride> config;
    std::vector<std::string> enable;
    std::vector<std::string> disable;
    bool strict_config = false;
    bool persistent = false;
    bool ignore_user_config = false;
    bool ignore_rules = false;
    bool require_git_repo = false;
    std::optional<std::string> output_schema_path;
    std::optional<std::string> output_schema;
    std::optional<std::string> output_last_message_path;
    bool dangerously_bypass_sandbox = false;
    bool dangerously_bypass_hooks = false;
    EnvPairs env;
    std::optional<std::string> resume_id;
    bool resume_last = false;
    bool resume_all = false;
    EventDelivery delivery;
};

// An optional text counts as given only when present and non-empty.
inline bool is_given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The sandbox and approval policy a codex agent works under: the request's, the runner's
// defaults where it has none. With the sandbox bypassed there is neither (`bypass`): no
// sandbox and no approvals, what codex's --dangerously-bypass-approvals-and-sandbox means.
struct CodexSafety {
    const char* sandbox;
    const char* approval_policy;
    bool bypass;
};
CodexSafety codex_safety(const RunRequest& request, SandboxMode default_sandbox,
                         ApprovalPolicy default_approval);

// The text the agent receives: the prompt, the stdin text, or both wrapped in <stdin> tags.
std::string agent_input_text(const RunRequest& request);

}  // namespace velquin
