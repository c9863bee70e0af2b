/*
 * Tests spawn real children through SupervisedChild, each driven by run(), which starts the child
 * on its own strand, feeds stdin, drains stdout, closes it and waits for the exit status while the
 * test thread blocks. Options come from options_for(), so each test changes only what it checks:
 * environment layering, working directory, exit codes and signal deaths, spawn errors shown as OS
 * error text, refused texts, signal state in the child, PATH lookup and the inherited snapshot.
 * Several tests set or unset variables and signal state in this process before spawning, to show
 * what the child does or does not see.
 */
#include "core/process/supervised_child.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/own_strand.h"
#include "core/runtime/runtime.h"
#include "support/stand_in.h"

namespace velquin {
namespace {

using testing::TempDir;

// What run() collects from one child; pid stays -1 unless the child started.
struct Finished {
    std::string out;
    ExitStatus status;
    pid_t pid = -1;
};

// Appends the n bytes before looking at the error, so bytes that arrive along with end of file are
// kept; any error ends the loop and only the text read so far is returned.
asio::awaitable<std::string> read_to_end(AwaitablePipe& pipe) {
    std::string out;
    char buffer[4096];
    for (;;) {
        auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer));
        out.append(buffer, n);
        if (error) break;
    }
    co_return out;
}

// Spawns, feeds `input`, collects stdout and the exit status.
Result<Finished, std::error_code> run(SpawnOptions options, std::string input = "") {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // options and input across every suspension.
    auto task = [](SpawnOptions options, std::string input)
        -> asio::awaitable<Result<Finished, std::error_code>> {
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, options, 4096);
        // A failed start is returned as its error code; no child exists to read from or wait for.
        if (!started) co_return started.error();
        auto& child = *started;
        child.feed_stdin(std::move(input));
        Finished finished;
        finished.pid = child.pid();
        // Stdout is read to its end before finish() is awaited, so a child that writes more than
        // the pipe holds is not left blocked while we wait for it.
        finished.out = co_await read_to_end(child.stdout_pipe());
        child.close_stdout();
        finished.status = (co_await child.finish()).exit.value();
        co_return finished;
    };
    return block_on(run_on_own_strand(task(std::move(options), std::move(input))));
}

SpawnOptions options_for(std::string program, std::vector<std::string> args,
                         std::optional<std::string> dir = std::nullopt, EnvPairs env = {}) {
    SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.working_dir = std::move(dir);
    options.env = std::move(env);
    return options;
}

TEST(ChildProcess, LayersEnvironmentAndFeedsStdin) {
    ::setenv("VQ_TEST_INHERITED", "inherited", 1);
    ::setenv("VQ_TEST_OVERRIDDEN", "inherited", 1);
    // VQ_TEST_OVERRIDDEN is given twice, and the expected "request" shows that the later pair wins
    // over both the earlier pair and the inherited value. cat prints "hello" with no newline, and
    // echo then adds " inherited request new\n".
    SpawnOptions options = options_for(
        "sh", {"-c", "cat; echo \" $VQ_TEST_INHERITED $VQ_TEST_OVERRIDDEN $VQ_TEST_NEW\""}, std::nullopt,
        {{"VQ_TEST_OVERRIDDEN", "runner"}, {"VQ_TEST_NEW", "new"}, {"VQ_TEST_OVERRIDDEN", "request"}});
    auto result = run(options, "hello");
    ASSERT_TRUE(result.ok());
    auto& finished = result.value();
    EXPECT_EQ(finished.out, "hello inherited request new\n");
    EXPECT_TRUE(finished.status.success());
}

TEST(ChildProcess, WorkingDirectoryAndExitCodes) {
    TempDir dir;
    auto result = run(options_for("sh", {"-c", "pwd; exit 3"}, dir.path().string()));
    auto& finished = result.value();
    EXPECT_EQ(finished.out, dir.path().string() + "\n");
    EXPECT_EQ(finished.status.code, 3);
    EXPECT_FALSE(finished.status.signaled);

    // The shell kills itself with signal 9, so the status is marked signaled and code reads -1
    // rather than an exit code.
    auto killed = run(options_for("sh", {"-c", "kill -9 $$"})).value();
    EXPECT_TRUE(killed.status.signaled);
    EXPECT_EQ(killed.status.code, -1);
}

TEST(ChildProcess, MissingProgramOrDirectoryIsAnError) {
    // A program that cannot be found surfaces as an error from run(), with errno 2's text.
    auto missing = run(options_for("velquin-no-such-program", {}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(os_error_text(missing.error()),
              "No such file or directory (os error 2)");
    auto bad_dir = run(options_for("sh", {"-c", "true"}, std::string("/nonexistent/velquin")));
    EXPECT_FALSE(bad_dir.ok());
    // Failed starts must not leave unreaped children behind.
    EXPECT_EQ(testing::zombie_children(), 0u);
}

TEST(ChildProcess, RefusesTextsExecWouldCutOrMisread) {
    struct Case {
        const char* name;
        SpawnOptions options;
        std::string message;
    };
    // Each string keeps an explicit length so the nul byte stays inside the text; the start must
    // refuse it rather than hand exec a shortened argument or value.
    const Case cases[] = {
        {"nul in an argument", options_for("sh", {"-c", std::string("echo a\0b", 8)}),
         "nul byte found in provided data"},
        {"nul in a value", options_for("true", {}, std::nullopt, {{"A", std::string("x\0y", 3)}}),
         "nul byte found in provided data"},
        {"name with equals", options_for("true", {}, std::nullopt, {{"A=B", "1"}}),
         "environment variable name is empty or contains '='"},
        {"empty name", options_for("true", {}, std::nullopt, {{"", "1"}}),
         "environment variable name is empty or contains '='"},
    };
    for (const auto& c : cases) {
        auto result = run(c.options);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(os_error_text(result.error()), c.message) << c.name;
    }
}

TEST(ChildProcess, StartsWithDefaultSignalsWhateverWeSet) {
    // Ignored and blocked here; the child must see SIGPIPE at default and nothing blocked.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    auto result = run(options_for("sh", {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"})).value();
    ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    EXPECT_NE(result.out.find("SigBlk:\t0000000000000000"), std::string::npos) << result.out;
    // SIGPIPE is signal 13: bit 12 of the ignored mask must be clear.
    const auto ignored_line = result.out.substr(result.out.find("SigIgn:") + 8, 16);
    const auto ignored = std::stoull(ignored_line, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << result.out;
    // SIGXFSZ must not be left ignored in the child either.
    EXPECT_EQ(ignored & (1ULL << (SIGXFSZ - 1)), 0u) << result.out;
}

// The program is looked for on the child's PATH (runner and request values included),
// not on ours, and the search follows execvp: a directory where the file is not
// executable is passed over.
TEST(ChildProcess, ProgramIsFoundOnTheChildsPath) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "denied");
    std::filesystem::create_directories(dir.path() / "tools");
    const std::string denied = (dir.path() / "denied").string();
    const std::string tools = (dir.path() / "tools").string();
    // Written without execute permission, so a PATH search that reaches this directory passes over
    // it.
    std::ofstream(dir.path() / "denied" / "vq-tool") << "#!/bin/sh\necho denied\n";  // not executable
    TempDir::write_executable(dir.path() / "tools" / "vq-tool", "#!/bin/sh\necho found\n");

    struct Case {
        const char* name;
        EnvPairs env;
        std::string expected;  // stdout, or an error text
    };
    const Case cases[] = {
        {"request PATH", {{"PATH", denied + ":" + tools}}, "found\n"},
        {"later pair wins", {{"PATH", "/nonexistent"}, {"PATH", tools}}, "found\n"},
        {"only a non-executable file", {{"PATH", denied}}, "Permission denied (os error 13)"},
        {"not on the child's PATH", {{"PATH", "/nonexistent"}}, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto result = run(options_for("vq-tool", {}, std::nullopt, c.env));
        if (result) {
            EXPECT_EQ(result->out, c.expected) << c.name;
        } else {
            EXPECT_EQ(os_error_text(result.error()), c.expected) << c.name;
        }
    }
}

TEST(ChildProcess, InheritsTheGivenSnapshotNotTheLiveEnvironment) {
    // Entries are NAME=VALUE strings. VQ_LIVE_ONLY is set only in the live environment, so the
    // expected "1-unset" shows that the child saw the snapshot alone; the snapshot's PATH is also
    // where sh is looked for.
    auto snapshot = std::make_shared<EnvironmentEntries>(EnvironmentEntries{"PATH=/usr/bin:/bin", "VQ_SNAP=1"});
    ::setenv("VQ_LIVE_ONLY", "1", 1);
    SpawnOptions options = options_for("sh", {"-c", "echo \"$VQ_SNAP-${VQ_LIVE_ONLY:-unset}\""});
    options.inherited_env = snapshot;
    EXPECT_EQ(run(options).value().out, "1-unset\n");
    ::unsetenv("VQ_LIVE_ONLY");
}

}  // namespace
}  // namespace velquin
