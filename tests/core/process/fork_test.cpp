// A process forked from one that has run children (os.fork, a multiprocessing pool with
// the fork start method) must be able to run children of its own, and must not keep the
// parent's children waiting on pipes it inherited.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/process/supervised_child.h"
#include "core/runtime/own_strand.h"
#include "core/runtime/runtime.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c", script};
    return options;
}

// Runs `script` to its end and returns what it printed.
std::string output_of(const std::string& script) {
    auto task = [](std::string script) -> asio::awaitable<std::string> {
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, shell(script), 4096);
        auto& child = started.value();
        child.feed_stdin("");
        std::string out;
        char buffer[256];
        for (;;) {
            auto [error, n] = co_await child.stdout_pipe().async_read_some(asio::buffer(buffer));
            out.append(buffer, n);
            if (error) break;
        }
        child.close_stdout();
        co_await child.finish();
        co_return out;
    };
    return block_on(run_on_own_strand(task(script)));
}

// The exit status of a forked child, or -1 if it did not end within `limit` (it is
// killed then: it is ours).
int wait_for_forked(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Fork, AForkedChildRunsChildrenOfItsOwn) {
    ASSERT_EQ(output_of("echo parent"), "parent\n");  // the runtime exists now
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = output_of("echo child") == "child\n" && output_of("echo again") == "again\n";
        ::_exit(ok ? 0 : 1);
    }
    EXPECT_EQ(wait_for_forked(pid, 20s), 0);
    EXPECT_EQ(output_of("echo parent"), "parent\n");  // and the parent goes on
}

// The forked child must not hold the write end of a running child's standard input:
// that child would read until the forked one exits.
TEST(Fork, AForkedChildDoesNotHoldTheParentsPipes) {
    auto task = []() -> asio::awaitable<bool> {
        auto started = SupervisedChild::start(co_await asio::this_coro::executor, shell("cat >/dev/null"), 4096);
        auto& child = started.value();
        const pid_t forked = ::fork();
        if (forked == 0) {
            std::this_thread::sleep_for(30s);
            ::_exit(0);
        }
        child.close_stdin();
        child.close_stdout();
        ChildEnd end = co_await child.finish();
        ::kill(forked, SIGKILL);
        ::waitpid(forked, nullptr, 0);
        co_return end.exit.value().success();
    };
    auto waited = std::async(std::launch::async, [&] { return block_on(run_on_own_strand(task())); });
    ASSERT_EQ(waited.wait_for(20s), std::future_status::ready) << "cat still waits for end of input";
    EXPECT_TRUE(waited.get());
}

}  // namespace
}  // namespace velquin
