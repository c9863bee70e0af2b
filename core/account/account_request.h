// The requests of the two account queries and how each becomes a child's command line:
// program, arguments and environment. Pure functions, so the command lines can be checked
// without starting anything.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/process/child_process.h"
#include "core/text/env_pairs.h"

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

// Tells whether a path names an existing directory (following symbolic links).
using DirectoryCheck = std::function<bool(const std::string& path)>;
bool is_existing_directory(const std::string& path);

// `codex -s read-only app-server --stdio` with the request's environment. CODEX_HOME is
// left as the child would inherit it when that names a directory (not blank); otherwise
// it is set to "<home>/.codex", home being HOME (else USERPROFILE) as the child sees it,
// when that directory exists, so the server finds the same account as an interactive
// session would; and failing that, to "" when it would be blank, so that codex falls
// back to its own default instead of failing on a path that does not exist.
SpawnOptions app_server_spawn_options(
    const AccountUsageRequest& request,
    const EnvironmentLookup& lookup = process_environment_variable,
    const DirectoryCheck& directory_exists = is_existing_directory);

// `claude -p --output-format json --no-session-persistence` with the request's environment.
SpawnOptions claude_usage_spawn_options(const ClaudeAccountUsageRequest& request);

}  // namespace velquin
