#include "core/account/account_request.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace velquin {
namespace {

using namespace std::chrono_literals;

TEST(AccountTimeout, ConvertsSecondsToNanoseconds) {
    EXPECT_EQ(account_timeout_from_seconds(0.0), 0ns);
    EXPECT_EQ(account_timeout_from_seconds(2.5), 2500ms);
    EXPECT_EQ(account_timeout_from_seconds(0.1), 100ms);
    EXPECT_EQ(account_timeout_from_seconds(1e-9), 1ns);
    EXPECT_EQ(account_timeout_from_seconds(1.4e-9), 1ns);   // nearest nanosecond
    EXPECT_EQ(account_timeout_from_seconds(1.6e-9), 2ns);
}

TEST(AccountTimeout, RejectsWhatNoDurationHolds) {
    const double rejected[] = {-1.0, -1e-12, std::nan(""), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 18446744073709551616.0,
                               1e30};
    for (double seconds : rejected) EXPECT_EQ(account_timeout_from_seconds(seconds), std::nullopt) << seconds;
}

TEST(AccountTimeout, CapsHugeAcceptedValues) {
    EXPECT_EQ(account_timeout_from_seconds(18446744073709549568.0), kMaxAccountTimeout);  // just below 2^64
    EXPECT_EQ(account_timeout_from_seconds(1e12), kMaxAccountTimeout);
    // The cap leaves room for a deadline on the monotonic clock.
    auto deadline = std::chrono::steady_clock::now() + kMaxAccountTimeout;
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

TEST(AppServerSpawnOptions, StartsCodexAppServerReadOnly) {
    const std::vector<std::string> args = {"-s", "read-only", "-a", "untrusted", "app-server", "--stdio"};
    auto none = [](const std::string&) { return std::optional<std::string>(); };
    AccountUsageRequest request;
    EXPECT_EQ(app_server_spawn_options(request, none).program, "codex");
    EXPECT_EQ(app_server_spawn_options(request, none).args, args);
    request.executable = "";
    EXPECT_EQ(app_server_spawn_options(request, none).program, "codex");
    request.executable = "/opt/bin/codex2";
    EXPECT_EQ(app_server_spawn_options(request, none).program, "/opt/bin/codex2");
}

struct CodexHomeCase {
    const char* name;
    std::map<std::string, std::string> inherited;
    EnvPairs request_env;
    std::optional<std::string> added_codex_home;  // appended CODEX_HOME entry, if any
};

TEST(AppServerSpawnOptions, FillsCodexHomeFromTheHomeDirectory) {
    const CodexHomeCase cases[] = {
        {"from HOME", {{"HOME", "/home/u"}}, {}, "/home/u/.codex"},
        {"HOME with separator", {{"HOME", "/home/u/"}}, {}, "/home/u/.codex"},
        {"USERPROFILE when HOME empty", {{"HOME", ""}, {"USERPROFILE", "/p"}}, {}, "/p/.codex"},
        {"neither", {}, {}, std::nullopt},
        {"inherited CODEX_HOME kept", {{"HOME", "/h"}, {"CODEX_HOME", "/c"}}, {}, std::nullopt},
        {"blank inherited CODEX_HOME replaced", {{"HOME", "/h"}, {"CODEX_HOME", " \t"}}, {}, "/h/.codex"},
        {"request CODEX_HOME kept", {{"HOME", "/h"}}, {{"CODEX_HOME", "/r"}}, std::nullopt},
        {"later blank request entry wins", {{"HOME", "/h"}},
         {{"CODEX_HOME", "/r"}, {"CODEX_HOME", ""}}, "/h/.codex"},
        {"request blank over inherited", {{"HOME", "/h"}, {"CODEX_HOME", "/c"}},
         {{"CODEX_HOME", " "}}, "/h/.codex"},
        {"request HOME is not looked at", {}, {{"HOME", "/r"}}, std::nullopt},
        {"non-UTF-8 home", {{"HOME", "/h\xff"}}, {}, "/h\xEF\xBF\xBD/.codex"},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.inherited.find(name);
            if (it == c.inherited.end()) return std::nullopt;
            return it->second;
        };
        AccountUsageRequest request;
        request.env = c.request_env;
        EnvPairs expected = c.request_env;
        if (c.added_codex_home) expected.emplace_back("CODEX_HOME", *c.added_codex_home);
        EXPECT_EQ(app_server_spawn_options(request, lookup).env, expected) << c.name;
    }
}

TEST(ClaudeUsageSpawnOptions, StartsClaudeInPrintMode) {
    const std::vector<std::string> args = {"-p", "--output-format", "json", "--no-session-persistence"};
    ClaudeAccountUsageRequest request;
    request.env = {{"A", "1"}, {"A", "2"}};
    SpawnOptions options = claude_usage_spawn_options(request);
    EXPECT_EQ(options.program, "claude");
    EXPECT_EQ(options.args, args);
    EXPECT_EQ(options.env, request.env);
    EXPECT_FALSE(options.working_dir.has_value());
    request.executable = "";
    EXPECT_EQ(claude_usage_spawn_options(request).program, "claude");
}

}  // namespace
}  // namespace velquin
