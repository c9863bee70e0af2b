// RunnerOptions: the configuration fixed once per Runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/request/run_request.h"

namespace velquin {

constexpr uint32_t kDefaultEventBuffer = 1024;
constexpr uint32_t kDefaultStderrLimit = 1048576;
constexpr uint32_t kDefaultScanMaxBytes = 67108864;

struct RunnerOptions {
    std::string executable = "codex";
    EnvPairs env;
    uint32_t event_buffer = kDefaultEventBuffer;
    uint32_t stderr_limit = kDefaultStderrLimit;
    uint32_t scan_max_bytes = kDefaultScanMaxBytes;
    AgentKind agent = AgentKind::Codex;
    SandboxMode default_sandbox = SandboxMode::ReadOnly;
    ApprovalPolicy default_approval = ApprovalPolicy::Never;
    // A run whose agent exits with 0 leaves what the agent deliberately started in the
    // background running, unless this is set (a harness that wants clean workspaces).
    // Not an argument of Runner(...): the module sets it through a private entry point.
    bool stop_leftovers = false;
    // How many bytes of events a session's reader may leave unread before the agent's
    // output is no longer read (0: no bound). Set through a private entry point too.
    uint64_t max_buffered_bytes = 0;
    // One-shot runs print each text's pieces as they are written (item.delta events); only
    // Claude Code can. Set through a private entry point, for a request that asks.
    bool text_deltas = false;
};

// The optional inputs of Runner(...), each absent when not given.
struct RunnerOptionsInput {
    std::optional<std::string> executable;
    std::optional<EnvPairs> env;
    std::optional<uint32_t> event_buffer;
    std::optional<uint32_t> stderr_limit;
    std::optional<uint32_t> scan_max_bytes;
    std::optional<std::string> default_sandbox;
    std::optional<std::string> default_approval;
    std::optional<std::string> agent;
};

// Applies the defaults and fallbacks; fails only for an unknown agent (the error's detail
// is "unknown agent: X"). Unrecognised default sandbox/approval texts silently fall back.
Result<RunnerOptions> make_runner_options(const RunnerOptionsInput& input);

// "codex", "claude" or "grok": the program started when no executable is given.
const char* default_executable(AgentKind agent);

}  // namespace velquin
