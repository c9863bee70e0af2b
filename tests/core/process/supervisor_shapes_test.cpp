// The shapes in which an agent's work can try to outlive its run: a tool in the agent's
// group, in a session of its own (Claude Code runs each command with setsid), orphaned by
// a double fork, ignoring SIGTERM, or under a launcher that forwards SIGTERM (npm's
// codex). Whatever the shape, a run that ends abnormally (the agent killed or failing,
// a stop, our own process killed) takes all of it down before its work completes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/process/supervised_child.h"
#include "core/runtime/own_strand.h"
#include "core/runtime/runtime.h"
#include "support/stand_in.h"

namespace velquin {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TempDir;

// The tool: records its pid and its sleep's, and writes `after` once the sleep is over.
// The side effect is what must never happen once the run has ended abnormally.
constexpr const char* kTool = R"sh(#!/bin/sh
echo $$ >> "$1/pids"
sleep 3 & s=$!
echo $s >> "$1/pids"
wait $s
echo after > "$1/after"
)sh";

// The agent: starts the tool in the shape $2, says "ready" once both pids are recorded,
// then ends as $3 says.
constexpr const char* kAgent = R"sh(#!/bin/sh
dir=$1
case $2 in
  group) "$dir/tool" "$dir" & ;;
  session) setsid "$dir/tool" "$dir" & ;;
  double) ( "$dir/tool" "$dir" & ) ;;
  deaf) trap '' TERM; setsid "$dir/tool" "$dir" & ;;
  launcher) sh -c 'trap "kill -TERM \$p; wait \$p" TERM; setsid "$0/tool" "$0" & p=$!; wait' "$dir" & ;;
esac
while [ "$(cat "$dir/pids" 2>/dev/null | wc -l)" -lt 2 ]; do sleep 0.01; done
echo ready
case $3 in
  killed) kill -9 $$ ;;
  failed) exit 3 ;;
  succeeded) exit 0 ;;
  waits) wait; sleep 60 ;;
esac
)sh";

const std::vector<std::string> kShapes = {"group", "session", "double", "deaf", "launcher"};

struct Workspace {
    TempDir dir;
    Workspace() {
        dir.script("tool", kTool);
        dir.script("agent", kAgent);
    }
    SpawnOptions agent(const std::string& shape, const std::string& ending, bool stop_leftovers = false) const {
        SpawnOptions options;
        options.program = (dir.path() / "agent").string();
        options.args = {dir.path().string(), shape, ending};
        options.stop_leftovers = stop_leftovers;
        return options;
    }
    std::vector<pid_t> tool_pids() const {
        std::vector<pid_t> pids;
        std::ifstream file(dir.path() / "pids");
        for (pid_t pid; file >> pid;) pids.push_back(pid);
        return pids;
    }
    bool tool_finished() const { return std::filesystem::exists(dir.path() / "after"); }
};

bool all_gone(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        bool any = false;
        for (pid_t pid : pids) any = any || testing::process_exists(pid);
        if (!any) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void kill_all(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);  // the tool's own pids, which it recorded
}

asio::awaitable<std::string> read_all(SupervisedChild& child) {
    std::string out;
    char buffer[4096];
    for (;;) {
        auto [error, n] = co_await child.stdout_pipe().async_read_some(asio::buffer(buffer));
        out.append(buffer, n);
        if (error) break;
    }
    co_return out;
}

// Runs the agent to its end and returns how it ended.
ChildEnd run_to_end(const SpawnOptions& options) {
    auto task = [](SpawnOptions options) -> asio::awaitable<ChildEnd> {
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, options, 4096);
        auto& child = started.value();
        child.close_stdin();
        co_await read_all(child);
        child.close_stdout();
        co_return co_await child.finish();
    };
    return block_on(run_on_own_strand(task(options)));
}

struct AbnormalEnd {
    const char* ending;
    ExitStatus expected;
};

// The agent dies while its tool runs (killed from outside, or failing): the run ends in
// error, and the tool goes with it whatever its shape. The exit is the agent's own.
TEST(SupervisorShapes, AnAgentThatDiesTakesItsToolsWithItInEveryShape) {
    const AbnormalEnd endings[] = {{"killed", ExitStatus{-1, true}}, {"failed", ExitStatus{3, false}}};
    for (const auto& end : endings) {
        for (const auto& shape : kShapes) {
            SCOPED_TRACE(std::string(end.ending) + " agent, tool in shape " + shape);
            Workspace workspace;
            const ChildEnd ended = run_to_end(workspace.agent(shape, end.ending));
            const auto pids = workspace.tool_pids();
            ASSERT_EQ(pids.size(), 2u);
            EXPECT_EQ(ended.exit.value().code, end.expected.code);
            EXPECT_EQ(ended.exit.value().signaled, end.expected.signaled);
            EXPECT_TRUE(all_gone(pids, std::chrono::seconds(5)));
            EXPECT_FALSE(workspace.tool_finished());  // its writer is gone: final
            kill_all(pids);
        }
    }
}

// A successful run leaves what its agent deliberately started in the background alone,
// unless the runner asks for its leftovers to be stopped too.
TEST(SupervisorShapes, WhatASuccessfulAgentLeftRunsOnUnlessLeftoversAreStopped) {
    for (const bool stop_leftovers : {false, true}) {
        SCOPED_TRACE(stop_leftovers ? "leftovers stopped" : "leftovers kept");
        Workspace workspace;
        const ChildEnd ended = run_to_end(workspace.agent("session", "succeeded", stop_leftovers));
        const auto pids = workspace.tool_pids();
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_TRUE(ended.exit.value().success());
        if (stop_leftovers) {
            EXPECT_TRUE(all_gone(pids, std::chrono::seconds(5)));
            EXPECT_FALSE(workspace.tool_finished());
        } else {
            for (pid_t pid : pids) EXPECT_TRUE(testing::process_exists(pid)) << pid;
        }
        kill_all(pids);
    }
}

// A stop asks the agent alone first: its tool is signalled only once the agent is gone,
// so that an agent never sees its tool killed under it (and reports that to its model).
TEST(SupervisorShapes, AStopAsksTheAgentBeforeItsTools) {
    TempDir dir;
    const std::string order = (dir.path() / "order").string();
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c",
                    "sh -c 'trap \"echo tool >> " + order + "; exit 0\" TERM; sleep 60 & wait' & "
                    "trap 'sleep 0.3; echo agent >> " + order + "; exit 0' TERM; echo ready; wait"};
    auto task = [](SpawnOptions options) -> asio::awaitable<ChildEnd> {
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, options, 4096);
        auto& child = started.value();
        char buffer[64];
        co_await child.stdout_pipe().async_read_some(asio::buffer(buffer));  // "ready"
        child.stop();
        co_return co_await child.finish();
    };
    const ChildEnd ended = block_on(run_on_own_strand(task(options)));
    EXPECT_TRUE(ended.exit.value().success());  // the agent's own clean exit
    std::ifstream file(order);
    std::string first, second;
    file >> first >> second;
    EXPECT_EQ(first, "agent");
    EXPECT_EQ(second, "tool");
}

// Our process is killed with SIGKILL mid-run (here a forked copy of the test that drives
// the run): the supervisor sees its lifeline close and stops the whole tree.
TEST(SupervisorShapes, OurDeathByKillStopsEveryShape) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime cannot start threads in a fork of a threaded process (the
    // sanitizer check leaves fork_test out for the same reason); the Python suite drives
    // this case from a process of its own.
    GTEST_SKIP() << "a forked driver cannot start threads under ThreadSanitizer";
#endif
    for (const auto& shape : kShapes) {
        SCOPED_TRACE("tool in shape " + shape);
        Workspace workspace;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t driver = ::fork();
        if (driver == 0) {
            ::close(ready[0]);
            auto task = [](SpawnOptions options, int ready) -> asio::awaitable<int> {
                auto started = SupervisedChild::start(co_await asio::this_coro::executor, options, 4096);
                char buffer[64];
                co_await started.value().stdout_pipe().async_read_some(asio::buffer(buffer));
                ssize_t ignored = ::write(ready, "r", 1);
                (void)ignored;
                for (;;) ::pause();  // until killed
                co_return 0;
            };
            block_on(run_on_own_strand(task(workspace.agent(shape, "waits"), ready[1])));
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        const auto pids = workspace.tool_pids();
        ::kill(driver, SIGKILL);
        int status;
        ::waitpid(driver, &status, 0);
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_TRUE(all_gone(pids, std::chrono::seconds(5)));
        EXPECT_FALSE(workspace.tool_finished());
        kill_all(pids);
    }
}

// A forked child of ours holds no lifeline of its parent's runs: its exit stops nothing.
TEST(SupervisorShapes, AForkedChildsExitLeavesItsParentsAgentRunning) {
    Workspace workspace;
    auto task = [](SpawnOptions options) -> asio::awaitable<bool> {
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, options, 4096);
        auto& child = started.value();
        char buffer[64];
        co_await child.stdout_pipe().async_read_some(asio::buffer(buffer));  // "ready"
        const pid_t forked = ::fork();
        if (forked == 0) ::_exit(0);
        int status;
        ::waitpid(forked, &status, 0);
        // Long enough for a supervisor that took the fork child's exit for ours to act.
        AwaitableTimer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await settle.async_wait();
        const bool running = testing::process_exists(child.pid());
        child.stop();
        co_await child.finish();
        co_return running;
    };
    EXPECT_TRUE(block_on(run_on_own_strand(task(workspace.agent("group", "waits")))));
    kill_all(workspace.tool_pids());
}

}  // namespace
}  // namespace velquin
