#include "core/account/account_request.h"

#include <stdlib.h>

#include <cmath>

#include "core/text/utf8.h"

namespace velquin {

namespace {

std::string program_or(const std::optional<std::string>& executable, const char* fallback) {
    return executable && !executable->empty() ? *executable : std::string(fallback);
}

// The value CODEX_HOME will have in the child: the last request entry for it, else the
// inherited one.
std::optional<std::string> effective_codex_home(const EnvPairs& env,
                                                const EnvironmentLookup& lookup) {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (it->first == "CODEX_HOME") return it->second;
    }
    return lookup("CODEX_HOME");
}

// The user's home directory from the calling process: HOME, else USERPROFILE; empty
// values count as unset.
std::optional<std::string> home_directory(const EnvironmentLookup& lookup) {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        std::optional<std::string> value = lookup(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

std::string join_path(std::string directory, const char* name) {
    if (!directory.ends_with('/')) directory += '/';
    return directory + name;
}

}  // namespace

std::optional<std::chrono::nanoseconds> account_timeout_from_seconds(double seconds) {
    constexpr double kTwoToThe64 = 18446744073709551616.0;
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= kTwoToThe64) return std::nullopt;
    const double max_seconds = std::chrono::duration<double>(kMaxAccountTimeout).count();
    if (seconds >= max_seconds) return kMaxAccountTimeout;
    // Whole seconds and the fraction separately: the fraction is exact in a double, so
    // only one rounding happens, at the nanosecond.
    double whole = std::floor(seconds);
    auto nanos = static_cast<int64_t>(std::llround((seconds - whole) * 1e9));
    return std::chrono::seconds(static_cast<int64_t>(whole)) + std::chrono::nanoseconds(nanos);
}

std::optional<std::string> process_environment_variable(const std::string& name) {
    const char* value = getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

SpawnOptions app_server_spawn_options(const AccountUsageRequest& request,
                                      const EnvironmentLookup& lookup) {
    SpawnOptions options;
    options.program = program_or(request.executable, "codex");
    options.args = {"-s", "read-only", "-a", "untrusted", "app-server", "--stdio"};
    options.env = request.env;
    std::optional<std::string> codex_home = effective_codex_home(request.env, lookup);
    if (!codex_home || trim_unicode_whitespace(*codex_home).empty()) {
        if (auto home = home_directory(lookup)) {
            options.env.emplace_back("CODEX_HOME", join_path(utf8_lossy(*home), ".codex"));
        }
    }
    return options;
}

SpawnOptions claude_usage_spawn_options(const ClaudeAccountUsageRequest& request) {
    SpawnOptions options;
    options.program = program_or(request.executable, "claude");
    options.args = {"-p", "--output-format", "json", "--no-session-persistence"};
    options.env = request.env;
    return options;
}

}  // namespace velquin
