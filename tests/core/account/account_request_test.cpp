/*
 * Tests the account request helpers. account_timeout_from_seconds rounds to the nearest
 * nanosecond, rejects negative, NaN, infinite and too-large inputs, and caps large accepted ones
 * at kMaxAccountTimeout. app_server_spawn_options picks the program and fixed arguments and may
 * append a CODEX_HOME entry to the request's environment; the table-driven test injects the
 * inherited-variable lookup and the directory check, while the on-disk test uses the default
 * check. claude_usage_spawn_options passes the request's environment through unchanged.
 */
#include "core/account/account_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace velquin {
namespace {

using namespace std::chrono_literals;

TEST(AccountTimeout, ConvertsSecondsToNanoseconds) {
    EXPECT_EQ(account_timeout_from_seconds(0.0), 0ns);
    EXPECT_EQ(account_timeout_from_seconds(2.5), 2500ms);
    EXPECT_EQ(account_timeout_from_seconds(0.1), 100ms);
    EXPECT_EQ(account_timeout_from_seconds(1e-9), 1ns);
    // 1.4e-9 rounds down to 1ns and 1.6e-9 rounds up to 2ns.
    EXPECT_EQ(account_timeout_from_seconds(1.4e-9), 1ns);   // nearest nanosecond
    EXPECT_EQ(account_timeout_from_seconds(1.6e-9), 2ns);
}

TEST(AccountTimeout, RejectsWhatNoDurationHolds) {
    // -1e-12 is rejected even though it would round to 0ns, and 2^64 (18446744073709551616.0) is
    // rejected while the double just below it is accepted in the next test.
    const double rejected[] = {-1.0, -1e-12, std::nan(""), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 18446744073709551616.0,
                               1e30};
    for (double seconds : rejected) EXPECT_EQ(account_timeout_from_seconds(seconds), std::nullopt) << seconds;
}

TEST(AccountTimeout, CapsHugeAcceptedValues) {
    // 18446744073709549568.0 is the largest double below 2^64; it is accepted but capped, as 1e12
    // is.
    EXPECT_EQ(account_timeout_from_seconds(18446744073709549568.0), kMaxAccountTimeout);  // just below 2^64
    EXPECT_EQ(account_timeout_from_seconds(1e12), kMaxAccountTimeout);
    // The cap leaves room for a deadline on the monotonic clock.
    auto deadline = std::chrono::steady_clock::now() + kMaxAccountTimeout;
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

TEST(AppServerSpawnOptions, StartsCodexAppServerReadOnly) {
    // No approval flag: codex 0.169 and later refuse `-a untrusted` before starting.
    const std::vector<std::string> args = {"-s", "read-only", "app-server", "--stdio"};
    // A lookup that finds no inherited variable, so nothing from the test's own environment leaks
    // in.
    auto none = [](const std::string&) { return std::optional<std::string>(); };
    AccountUsageRequest request;
    EXPECT_EQ(app_server_spawn_options(request, none).program, "codex");
    EXPECT_EQ(app_server_spawn_options(request, none).args, args);
    // An empty executable counts as unset and gives the default program.
    request.executable = "";
    EXPECT_EQ(app_server_spawn_options(request, none).program, "codex");
    request.executable = "/opt/bin/codex2";
    EXPECT_EQ(app_server_spawn_options(request, none).program, "/opt/bin/codex2");
}

struct CodexHomeCase {
    const char* name;
    // What the injected lookup reports as inherited; the request's own entries come in
    // request_env.
    std::map<std::string, std::string> inherited;
    EnvPairs request_env;
    std::set<std::string> directories;            // the directories that exist
    // Expected env is request_env unchanged plus this entry appended last; "" means an empty
    // CODEX_HOME is appended.
    std::optional<std::string> added_codex_home;  // appended CODEX_HOME entry, if any
};

TEST(AppServerSpawnOptions, ChoosesCodexHome) {
    // A trailing separator on the home is dropped, and USERPROFILE is tried only when HOME is
    // empty or absent. With no home at all, an existing "/.codex" is still not used. A non-blank
    // CODEX_HOME is kept even if missing, while a whitespace-only one is replaced by the found
    // directory or emptied. Later request entries win over earlier ones and over inherited values,
    // and an invalid UTF-8 byte in the home becomes U+FFFD.
    const CodexHomeCase cases[] = {
        {"from HOME", {{"HOME", "/home/u"}}, {}, {"/home/u/.codex"}, "/home/u/.codex"},
        {"HOME with separator", {{"HOME", "/home/u/"}}, {}, {"/home/u/.codex"}, "/home/u/.codex"},
        {"no .codex directory: codex picks its own", {{"HOME", "/home/u"}}, {}, {"/home/u"},
         std::nullopt},
        {"USERPROFILE when HOME empty", {{"HOME", ""}, {"USERPROFILE", "/p"}}, {}, {"/p/.codex"},
         "/p/.codex"},
        {"USERPROFILE is not tried when HOME has no .codex",
         {{"HOME", "/h"}, {"USERPROFILE", "/p"}}, {}, {"/p/.codex"}, std::nullopt},
        {"neither", {}, {}, {"/.codex"}, std::nullopt},
        {"inherited CODEX_HOME kept", {{"HOME", "/h"}, {"CODEX_HOME", "/c"}}, {}, {"/h/.codex"},
         std::nullopt},
        {"inherited CODEX_HOME kept even if missing", {{"CODEX_HOME", "/gone"}}, {}, {},
         std::nullopt},
        {"blank inherited CODEX_HOME replaced", {{"HOME", "/h"}, {"CODEX_HOME", " 	"}}, {},
         {"/h/.codex"}, "/h/.codex"},
        {"blank inherited CODEX_HOME emptied when nothing replaces it",
         {{"HOME", "/h"}, {"CODEX_HOME", " 	"}}, {}, {}, ""},
        {"empty inherited CODEX_HOME left as it is", {{"HOME", "/h"}, {"CODEX_HOME", ""}}, {}, {},
         std::nullopt},
        {"request CODEX_HOME kept", {{"HOME", "/h"}}, {{"CODEX_HOME", "/r"}}, {"/h/.codex"},
         std::nullopt},
        {"later blank request entry wins", {{"HOME", "/h"}},
         {{"CODEX_HOME", "/r"}, {"CODEX_HOME", ""}}, {"/h/.codex"}, "/h/.codex"},
        {"request blank over inherited", {{"HOME", "/h"}, {"CODEX_HOME", "/c"}},
         {{"CODEX_HOME", " "}}, {"/h/.codex"}, "/h/.codex"},
        {"request blank over inherited, no directory", {{"HOME", "/h"}, {"CODEX_HOME", "/c"}},
         {{"CODEX_HOME", " "}}, {}, ""},
        {"request HOME is the child's home", {{"HOME", "/h"}}, {{"HOME", "/r"}},
         {"/h/.codex", "/r/.codex"}, "/r/.codex"},
        {"request HOME without .codex hides the inherited one", {{"HOME", "/h"}}, {{"HOME", "/r"}},
         {"/h/.codex"}, std::nullopt},
        {"empty request HOME falls back to USERPROFILE", {{"HOME", "/h"}},
         {{"HOME", ""}, {"USERPROFILE", "/p"}}, {"/h/.codex", "/p/.codex"}, "/p/.codex"},
        {"non-UTF-8 home", {{"HOME", "/h\xff"}}, {}, {"/h\xEF\xBF\xBD/.codex"},
         "/h\xEF\xBF\xBD/.codex"},
    };
    for (const auto& c : cases) {
        // Reads only the case's inherited map, standing for the process environment.
        auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.inherited.find(name);
            if (it == c.inherited.end()) return std::nullopt;
            return it->second;
        };
        auto exists = [&](const std::string& path) { return c.directories.count(path) > 0; };
        AccountUsageRequest request;
        request.env = c.request_env;
        // The request's own entries must come back untouched and in order, with at most one entry
        // appended after them.
        EnvPairs expected = c.request_env;
        if (c.added_codex_home) expected.emplace_back("CODEX_HOME", *c.added_codex_home);
        EXPECT_EQ(app_server_spawn_options(request, lookup, exists).env, expected) << c.name;
    }
}

// The default directory check against the file system: only a directory counts.
TEST(AppServerSpawnOptions, LooksForTheCodexDirectoryOnDisk) {
    // mkdtemp replaces the X characters in place with a new unique directory name.
    char pattern[] = "/tmp/velquin-codex-home-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    const std::string codex_dir = home + "/.codex";
    auto lookup = [](const std::string&) { return std::optional<std::string>(); };
    AccountUsageRequest request;
    request.env = {{"HOME", home}};
    const EnvPairs without = request.env;
    EnvPairs with = request.env;
    with.emplace_back("CODEX_HOME", codex_dir);

    // The two-argument call uses the default check against the real file system.
    EXPECT_EQ(app_server_spawn_options(request, lookup).env, without) << "nothing there";
    { std::ofstream file(codex_dir); }
    EXPECT_EQ(app_server_spawn_options(request, lookup).env, without) << "a file, not a directory";
    // The file is removed first, since mkdir fails on an existing path.
    ASSERT_EQ(::unlink(codex_dir.c_str()), 0);
    ASSERT_EQ(::mkdir(codex_dir.c_str(), 0700), 0);
    EXPECT_EQ(app_server_spawn_options(request, lookup).env, with) << "a directory";
    const std::string link = home + "/link";
    // A home reached through a symbolic link is accepted, and the appended path keeps the link's
    // name instead of the resolved one.
    ASSERT_EQ(::symlink(home.c_str(), link.c_str()), 0);
    request.env = {{"HOME", link}};
    EXPECT_EQ(app_server_spawn_options(request, lookup).env,
              (EnvPairs{{"HOME", link}, {"CODEX_HOME", link + "/.codex"}}))
        << "through a symbolic link";

    ::unlink(link.c_str());
    ::rmdir(codex_dir.c_str());
    ::rmdir(home.c_str());
}

TEST(ClaudeUsageSpawnOptions, StartsClaudeInPrintMode) {
    const std::vector<std::string> args = {"-p", "--output-format", "json", "--no-session-persistence"};
    ClaudeAccountUsageRequest request;
    // Both entries for "A" are kept in order, showing the environment is passed through without
    // merging duplicates.
    request.env = {{"A", "1"}, {"A", "2"}};
    SpawnOptions options = claude_usage_spawn_options(request);
    EXPECT_EQ(options.program, "claude");
    EXPECT_EQ(options.args, args);
    EXPECT_EQ(options.env, request.env);
    // No working directory is set for the child.
    EXPECT_FALSE(options.working_dir.has_value());
    request.executable = "";
    EXPECT_EQ(claude_usage_spawn_options(request).program, "claude");
}

}  // namespace
}  // namespace velquin
