#include "core/process/supervised_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/runtime/own_strand.h"
#include "core/runtime/runtime.h"
#include "support/stand_in.h"

namespace velquin {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TempDir;

SpawnOptions shell(const std::string& script) {
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c", script};
    return options;
}

// Reads stdout until the first line, or to the end when `whole` is set (a cut read is the
// end, as for the run driver).
asio::awaitable<std::string> read_stdout(SupervisedChild& child, bool whole) {
    std::string out;
    char buffer[4096];
    for (;;) {
        auto [error, n] = co_await child.stdout_pipe().async_read_some(asio::buffer(buffer));
        out.append(buffer, n);
        if (error || (!whole && out.find('\n') != std::string::npos)) break;
    }
    co_return out;
}

std::vector<pid_t> pids_in(const std::string& line) {
    std::istringstream words(line);
    std::vector<pid_t> pids;
    std::string word;
    while (words >> word) {
        if (std::isdigit(static_cast<unsigned char>(word[0]))) pids.push_back(std::stoi(word));
    }
    return pids;
}

bool wait_until_gone(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        bool any = false;
        for (pid_t pid : pids) any = any || testing::process_exists(pid);
        if (!any) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Stopped {
    std::vector<pid_t> tree;  // the pids the agent announced on its first line
    ChildEnd end;
    Clock::duration stop_took{};
};

// Starts `script`, waits for its first line (which names the pids of what it started),
// stops it and waits for the end.
Stopped start_then_stop(const std::string& script) {
    auto task = [](std::string script) -> asio::awaitable<Stopped> {
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, shell(script), 4096);
        auto& child = started.value();
        Stopped stopped;
        stopped.tree = pids_in(co_await read_stdout(child, false));
        const auto began = Clock::now();
        child.stop();
        stopped.end = co_await child.finish();
        stopped.stop_took = Clock::now() - began;
        co_return stopped;
    };
    return block_on(run_on_own_strand(task(script)));
}

// What agents do: the npm launcher starts the native program, Claude Code runs each
// shell command in a session of its own. A stop must reach all of them, and the work
// they were doing must never finish.
TEST(SupervisedChild, StopTakesDownTheWholeTreeBeforeItsWorkFinishes) {
    TempDir dir;
    const std::string marker = (dir.path() / "marker").string();
    const Stopped stopped = start_then_stop(
        "setsid sh -c 'sleep 1; touch " + marker + "' & own=$!; "
        "sh -c 'sleep 60' & nested=$!; echo \"ready $own $nested\"; wait");
    ASSERT_EQ(stopped.tree.size(), 2u);
    EXPECT_TRUE(wait_until_gone(stopped.tree, std::chrono::seconds(5)));
    EXPECT_TRUE(stopped.end.exit.value().signaled);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the command's own end
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(testing::zombie_children(), 0u);
}

// An agent (and its command) that ignore SIGTERM are killed once the grace is over.
TEST(SupervisedChild, WhatIgnoresTheRequestIsKilledAfterTheGrace) {
    const Stopped stopped = start_then_stop("trap '' TERM; sleep 60 & echo \"ready $!\"; wait; wait");
    ASSERT_EQ(stopped.tree.size(), 1u);
    EXPECT_TRUE(wait_until_gone(stopped.tree, std::chrono::seconds(5)));
    EXPECT_TRUE(stopped.end.exit.value().signaled);
    EXPECT_GE(stopped.stop_took, kStopGrace);
    EXPECT_LT(stopped.stop_took, kStopGrace + std::chrono::seconds(1));
}

struct Drained {
    std::string out;
    ChildEnd end;
    std::vector<pid_t> left_behind;
    Clock::duration took{};
};

// The agent exits at once but leaves a process that holds its stdout and stderr.
Drained run_leaving_a_holder(bool stop_after_exit) {
    auto task = [](bool stop_after_exit) -> asio::awaitable<Drained> {
        auto started = SupervisedChild::start(
            co_await asio::this_coro::executor,
            shell("sleep 30 & echo \"left $!\"; echo oops >&2; exit 0"), 4096);
        auto& child = started.value();
        Drained drained;
        const auto began = Clock::now();
        drained.out = co_await read_stdout(child, !stop_after_exit);
        drained.left_behind = pids_in(drained.out);
        if (stop_after_exit) {
            while (testing::process_exists(child.pid())) {  // until it has exited
                AwaitableTimer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
                co_await timer.async_wait();
            }
            child.stop();
        }
        drained.end = co_await child.finish();
        drained.took = Clock::now() - began;
        co_return drained;
    };
    Drained drained = block_on(run_on_own_strand(task(stop_after_exit)));
    for (pid_t pid : drained.left_behind) ::kill(pid, SIGKILL);  // ours: the script announced it
    return drained;
}

TEST(SupervisedChild, PipesHeldByWhatTheChildLeftBehindAreReadOnlyForTheGrace) {
    const Drained drained = run_leaving_a_holder(false);
    EXPECT_EQ(drained.out.substr(0, 5), "left ");
    EXPECT_EQ(drained.end.stderr_text, "oops\n");
    EXPECT_TRUE(drained.end.exit.value().success());
    EXPECT_LT(drained.took, kPipeDrainGrace + std::chrono::seconds(3));  // not the holder's 30 s
}

TEST(SupervisedChild, AStopEndsTheDrainAtOnce) {
    const Drained drained = run_leaving_a_holder(true);
    EXPECT_TRUE(drained.end.exit.value().success());  // it had exited already
    EXPECT_LT(drained.took, kPipeDrainGrace);
}

TEST(SupervisedChild, ReleasedChildIsStoppedAndReaped) {
    auto task = []() -> asio::awaitable<pid_t> {
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, shell("exec sleep 60"), 4096);
        co_return started.value().pid();  // released unwaited here
    };
    const pid_t pid = block_on(run_on_own_strand(task()));
    EXPECT_TRUE(wait_until_gone({pid}, std::chrono::seconds(5)));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (testing::zombie_children() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testing::zombie_children(), 0u);
}

TEST(SupervisedChild, StopAllChildrenStopsEveryLiveChild) {
    auto task = []() -> asio::awaitable<std::vector<pid_t>> {
        std::vector<pid_t> pids;
        for (int i = 0; i < 3; ++i) {
            auto started = SupervisedChild::start(co_await asio::this_coro::executor,
                                                  shell("trap '' TERM; exec sleep 60"), 4096);
            pids.push_back(started.value().pid());
        }
        co_return pids;  // released: stopping in the background
    };
    const auto pids = block_on(run_on_own_strand(task()));
    stop_all_children(kStopGrace + std::chrono::seconds(1));
    for (pid_t pid : pids) EXPECT_FALSE(testing::process_exists(pid)) << pid;
}

}  // namespace
}  // namespace velquin
