#include "core/account/account_request.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>

#include "core/text/utf8.h"

namespace velquin {

namespace {

std::string program_or(const std::optional<std::string>& executable, const char* fallback) {
    return executable && !executable->empty() ? *executable : std::string(fallback);
}

// The value a variable will have in the child: the last request entry for it, else the
// inherited one.
std::optional<std::string> child_variable(const std::string& name, const EnvPairs& env,
                                          const EnvironmentLookup& lookup) {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    return lookup(name);
}

// The user's home directory as the child will see it: HOME, else USERPROFILE; empty
// values count as unset.
std::optional<std::string> child_home_directory(const EnvPairs& env,
                                                const EnvironmentLookup& lookup) {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        std::optional<std::string> value = child_variable(name, env, lookup);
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

bool is_existing_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

SpawnOptions app_server_spawn_options(const AccountUsageRequest& request,
                                      const EnvironmentLookup& lookup,
                                      const DirectoryCheck& directory_exists) {
    SpawnOptions options;
    options.program = program_or(request.executable, "codex");
    // No `-a untrusted` pair: codex 0.169 and later stop at once with "invalid value
    // 'untrusted' for '--ask-for-approval'".
    options.args = {"-s", "read-only", "app-server", "--stdio"};
    options.env = request.env;
    const std::optional<std::string> codex_home = child_variable("CODEX_HOME", request.env, lookup);
    if (codex_home && !trim_unicode_whitespace(*codex_home).empty()) return options;
    // codex refuses a CODEX_HOME that does not exist ("CODEX_HOME points to ..., but that
    // path does not exist"), so a derived one is given only when its directory is there.
    if (auto home = child_home_directory(request.env, lookup)) {
        std::string derived = join_path(utf8_lossy(*home), ".codex");
        if (directory_exists(derived)) {
            options.env.emplace_back("CODEX_HOME", std::move(derived));
            return options;
        }
    }
    // codex reads an empty CODEX_HOME as unset; a blank one it would take for a path.
    if (codex_home && !codex_home->empty()) options.env.emplace_back("CODEX_HOME", "");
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
