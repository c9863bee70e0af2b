#include "core/process/supervised_child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/process/supervisor_protocol.h"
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

struct Observed {
    std::string out;
    pid_t supervisor = -1;
    pid_t supervisor_parent = -1;  // seen while it ran
    Result<ExitStatus, std::error_code> exit = ExitStatus{};
    std::error_code start_error;
};

// Runs `options` to its end, noting who the supervisor's parent was while it ran (its
// standard input closes once that is seen).
Observed observe(SpawnOptions options) {
    auto task = [](SpawnOptions options) -> asio::awaitable<Observed> {
        Observed observed;
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, options, 4096);
        if (!started) {
            observed.start_error = started.error();
            co_return observed;
        }
        auto& child = started.value();
        observed.supervisor = child.supervisor_pid();
        observed.supervisor_parent = testing::parent_of(observed.supervisor);
        child.close_stdin();
        observed.out = co_await read_stdout(child, true);
        child.close_stdout();
        observed.exit = (co_await child.finish()).exit;
        co_return observed;
    };
    return block_on(run_on_own_strand(task(std::move(options))));
}

std::vector<pid_t> supervisor_servers() { return testing::children_with_argument("--serve"); }

// An environment larger than the server takes, in variables small enough for exec.
void add_large_environment(SpawnOptions& options) {
    for (char name : std::string("ABCD")) {
        options.env.emplace_back(std::string("BIG_") + name, std::string(kMaxServerRequest / 3, name));
    }
}

// Runs start their supervisors through one server per process; a server killed from
// outside is replaced at the next run, and reaped.
TEST(SupervisorServer, ServesEveryRunAndIsReplacedWhenKilled) {
    const Observed first = observe(shell("cat; echo one; exit 3"));
    EXPECT_EQ(first.out, "one\n");
    EXPECT_EQ(first.exit.value().code, 3);  // reported by a supervisor that is not our child
    const auto servers = supervisor_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(first.supervisor_parent, servers[0]);

    ::kill(servers[0], SIGKILL);
    ASSERT_TRUE(wait_until_gone({servers[0]}, std::chrono::seconds(5)));
    const Observed second = observe(shell("cat; kill -9 $$"));
    EXPECT_TRUE(second.exit.value().signaled);
    const auto replaced = supervisor_servers();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced[0], servers[0]);
    EXPECT_EQ(second.supervisor_parent, replaced[0]);
    EXPECT_EQ(testing::zombie_children(), 0u);
}

// The server started at an earlier run; what a child of ours would inherit now is what
// the agent gets: a later chdir, umask, file limit and nice value are not lost on it.
TEST(SupervisorServer, TheAgentInheritsWhatAChildOfOursWouldNow) {
    observe(shell("true"));  // the server starts with things as they are
    ASSERT_EQ(supervisor_servers().size(), 1u);
    TempDir dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const mode_t mask = ::umask(027);
    rlimit files;
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlimit lowered{std::min<rlim_t>(files.rlim_cur, 200), files.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // A child inherits the nice value of the thread that starts it: a runtime worker.
    auto niced = [](int value) -> asio::awaitable<Observed> {
        ::setpriority(PRIO_PROCESS, 0, value);
        co_return observe(shell("pwd; umask; ulimit -n; cut -d' ' -f19 /proc/self/stat"));
    };
    const Observed observed = block_on(run_on_own_strand(niced(5)));
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::umask(mask);
    std::filesystem::current_path(before);
    EXPECT_EQ(observed.out, dir.path().string() + "\n0027\n" + std::to_string(lowered.rlim_cur) + "\n5\n");
}

// A supervisor whose run left nothing running takes later runs, and each run sees only
// its own environment and working directory. (Waiting supervisors take runs in turn, so
// eight runs of one kind, then eight of the other, give any of up to eight supervisors
// runs of both kinds.)
TEST(SupervisorServer, SupervisorsServeRunAfterRunWithNothingCarriedOver) {
    TempDir dir;
    const std::string ours = std::filesystem::current_path().string();
    std::map<pid_t, std::set<bool>> kinds_by_supervisor;
    constexpr int kRuns = 16;
    for (int run = 0; run < kRuns; ++run) {
        const bool with_extras = run < kRuns / 2;
        SpawnOptions options = shell("cat; pwd; echo \"[$ONLY_SOME]\"");
        if (with_extras) {
            options.working_dir = dir.path().string();
            options.env = {{"ONLY_SOME", "yes"}};
        }
        const Observed observed = observe(options);
        EXPECT_EQ(observed.out, with_extras ? dir.path().string() + "\n[yes]\n" : ours + "\n[]\n");
        kinds_by_supervisor[observed.supervisor].insert(with_extras);
    }
    EXPECT_LE(kinds_by_supervisor.size(), static_cast<size_t>(kRuns / 2));
    EXPECT_TRUE(std::any_of(kinds_by_supervisor.begin(), kinds_by_supervisor.end(),
                            [](const auto& entry) { return entry.second.size() == 2; }));
}

// A successful run that left a process running keeps it (as always), and its supervisor,
// the leftover's reaper, serves no later run.
TEST(SupervisorServer, ASupervisorWhoseRunLeftAProcessServesNoOther) {
    std::set<pid_t> used;
    for (int run = 0; run < 3; ++run) used.insert(observe(shell("cat; true")).supervisor);
    const Observed leaving = observe(shell("cat; sleep 30 >/dev/null 2>&1 & echo $!"));
    const pid_t left = std::stoi(leaving.out);
    EXPECT_TRUE(testing::process_exists(left));
    ::kill(left, SIGKILL);
    for (int run = 0; run < 3; ++run) EXPECT_NE(observe(shell("cat; true")).supervisor, leaving.supervisor);
}

// Supervisors killed from outside while they wait for work are not counted on: the next
// runs get new ones instead of waiting for ever.
TEST(SupervisorServer, WaitingSupervisorsKilledFromOutsideAreReplaced) {
    observe(shell("cat; true"));
    const auto servers = supervisor_servers();
    ASSERT_EQ(servers.size(), 1u);
    const auto waiting = testing::children_with_argument("--serve", servers[0]);
    ASSERT_FALSE(waiting.empty());
    for (pid_t pid : waiting) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until_gone(waiting, std::chrono::seconds(5)));
    for (int run = 0; run < 3; ++run) {
        const Observed observed = observe(shell("cat; echo ran"));
        EXPECT_EQ(observed.out, "ran\n");
        EXPECT_EQ(testing::parent_of(observed.supervisor), servers[0]);
    }
}

// A request larger than a socket message (a huge environment) starts its supervisor as
// our own child, with the same result.
TEST(SupervisorServer, ARequestTooLargeForTheServerStartsItsSupervisorDirectly) {
    SpawnOptions options = shell("cat; printf %s \"$BIG_A$BIG_D\" | wc -c; exit 4");
    add_large_environment(options);
    const Observed observed = observe(options);
    ASSERT_FALSE(observed.start_error) << observed.start_error.message();
    EXPECT_EQ(observed.out, std::to_string(kMaxServerRequest / 3 * 2) + "\n");
    EXPECT_EQ(observed.supervisor_parent, ::getpid());
    EXPECT_EQ(observed.exit.value().code, 4);
}

// A working directory that cannot be entered is the run's own error (the same errno the
// agent would have met), whichever way its supervisor started; never "supervisor missing".
TEST(SupervisorServer, AWorkingDirectoryThatCannotBeEnteredIsTheRunsError) {
    TempDir dir;
    const std::string file = (dir.path() / "file").string();
    std::ofstream(file) << "x";
    struct Case {
        std::string directory;
        int error;
    };
    for (const Case& wanted : {Case{(dir.path() / "missing").string(), ENOENT}, Case{file, ENOTDIR}}) {
        for (const bool large : {false, true}) {
            SpawnOptions options = shell("echo never");
            options.working_dir = wanted.directory;
            if (large) add_large_environment(options);
            const Observed observed = observe(options);
            EXPECT_EQ(observed.start_error, std::error_code(wanted.error, std::system_category()))
                << wanted.directory << (large ? " (direct)" : " (server)") << ": "
                << observed.start_error.message();
        }
    }
}

}  // namespace
}  // namespace velquin
