// The requests of the two account queries and how each becomes a child's command line:
// program, arguments and environment. Pure functions, so the command lines can be checked
// without starting anything.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/process/child_process.h"
#include "core/request/run_request.h"

namespace velquin {

// Used when a request gives no timeout.
inline constexpr std::chrono::nanoseconds kDefaultAccountTimeout = std::chrono::seconds(10);

// Accepted timeouts above this are held at it: a deadline of "now + timeout" must stay
// representable on the monotonic clock, and a century is as good as forever here.
inline constexpr std::chrono::nanoseconds kMaxAccountTimeout = std::chrono::hours(24 * 365 * 100);

struct AccountUsageRequest {
    std::optional<std::string> executable;  // absent or "" means "codex"
    EnvPairs env;                           // laid over the inherited environment, in order
    std::optional<std::chrono::nanoseconds> timeout;  // per response line after the handshake
    EnvironmentSnapshot inherited_env;      // taken when the query starts if absent
};

struct ClaudeAccountUsageRequest {
    std::optional<std::string> executable;  // absent or "" means "claude"
    EnvPairs env;
    std::optional<std::chrono::nanoseconds> timeout;  // for the whole exchange after the input
    EnvironmentSnapshot inherited_env;      // taken when the query starts if absent
};

// A timeout given in seconds as a duration rounded to the nearest nanosecond. Absent for
// values no duration can hold: negative, NaN, infinite, or 2^64 seconds and more.
// Accepted values above kMaxAccountTimeout are capped to it.
std::optional<std::chrono::nanoseconds> account_timeout_from_seconds(double seconds);

// Reads a variable of the calling process's environment; absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_environment_variable(const std::string& name);

// `codex -s read-only -a untrusted app-server --stdio` with the request's environment and,
// when the result would not name one, a CODEX_HOME of "<HOME>/.codex" (or USERPROFILE's),
// so the server finds the same account as an interactive session would.
SpawnOptions app_server_spawn_options(const AccountUsageRequest& request,
                                      const EnvironmentLookup& lookup = process_environment_variable);

// `claude -p --output-format json --no-session-persistence` with the request's environment.
SpawnOptions claude_usage_spawn_options(const ClaudeAccountUsageRequest& request);

}  // namespace velquin
