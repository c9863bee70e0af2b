#include "core/process/child_process.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <asio/read.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "support/stand_in.h"

namespace velquin {
namespace {

using testing::TempDir;

struct Finished {
    std::string out;
    ExitStatus status;
    pid_t pid = -1;
};

asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor& pipe) {
    std::string out;
    char buffer[4096];
    for (;;) {
        auto [error, n] = co_await pipe.async_read_some(
            asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        out.append(buffer, n);
        if (error) break;
    }
    co_return out;
}

// Spawns, feeds `input`, collects stdout and the exit status.
std::variant<Finished, std::error_code> run(SpawnOptions options, std::string input = "") {
    auto task = [](SpawnOptions options, std::string input)
        -> asio::awaitable<std::variant<Finished, std::error_code>> {
        auto spawned = spawn_child(runtime_executor(), options);
        if (auto* error = std::get_if<std::error_code>(&spawned)) co_return *error;
        auto& child = std::get<SpawnedChild>(spawned);
        co_await write_all_and_close(std::move(child.stdin_pipe), input);
        Finished finished;
        finished.pid = child.child.pid();
        finished.out = co_await read_to_end(child.stdout_pipe);
        auto status = co_await child.child.async_wait();
        finished.status = std::get<ExitStatus>(status);
        co_return finished;
    };
    return block_on(task(std::move(options), std::move(input)));
}

TEST(ChildProcess, LayersEnvironmentAndFeedsStdin) {
    ::setenv("VQ_TEST_INHERITED", "inherited", 1);
    ::setenv("VQ_TEST_OVERRIDDEN", "inherited", 1);
    SpawnOptions options{"sh",
                         {"-c", "cat; echo \" $VQ_TEST_INHERITED $VQ_TEST_OVERRIDDEN $VQ_TEST_NEW\""},
                         std::nullopt,
                         {{"VQ_TEST_OVERRIDDEN", "runner"}, {"VQ_TEST_NEW", "new"},
                          {"VQ_TEST_OVERRIDDEN", "request"}}};
    auto result = run(options, "hello");
    ASSERT_TRUE(std::holds_alternative<Finished>(result));
    auto& finished = std::get<Finished>(result);
    EXPECT_EQ(finished.out, "hello inherited request new\n");
    EXPECT_TRUE(finished.status.success());
}

TEST(ChildProcess, WorkingDirectoryAndExitCodes) {
    TempDir dir;
    auto result = run({"sh", {"-c", "pwd; exit 3"}, dir.path().string(), {}});
    auto& finished = std::get<Finished>(result);
    EXPECT_EQ(finished.out, dir.path().string() + "\n");
    EXPECT_EQ(finished.status.code, 3);
    EXPECT_FALSE(finished.status.signaled);

    auto killed = std::get<Finished>(run({"sh", {"-c", "kill -9 $$"}, std::nullopt, {}}));
    EXPECT_TRUE(killed.status.signaled);
    EXPECT_EQ(killed.status.code, -1);
}

TEST(ChildProcess, MissingProgramOrDirectoryIsAnError) {
    auto missing = run({"velquin-no-such-program", {}, std::nullopt, {}});
    ASSERT_TRUE(std::holds_alternative<std::error_code>(missing));
    EXPECT_EQ(os_error_text(std::get<std::error_code>(missing)),
              "No such file or directory (os error 2)");
    auto bad_dir = run({"sh", {"-c", "true"}, std::string("/nonexistent/velquin"), {}});
    EXPECT_TRUE(std::holds_alternative<std::error_code>(bad_dir));
    EXPECT_EQ(testing::zombie_children(), 0u);
}

TEST(ChildProcess, RefusesTextsExecWouldCutOrMisread) {
    struct Case {
        const char* name;
        SpawnOptions options;
        std::string message;
    };
    const Case cases[] = {
        {"nul in an argument", {"sh", {"-c", std::string("echo a\0b", 8)}, std::nullopt, {}},
         "nul byte found in provided data"},
        {"nul in a value", {"true", {}, std::nullopt, {{"A", std::string("x\0y", 3)}}},
         "nul byte found in provided data"},
        {"name with equals", {"true", {}, std::nullopt, {{"A=B", "1"}}},
         "environment variable name is empty or contains '='"},
        {"empty name", {"true", {}, std::nullopt, {{"", "1"}}},
         "environment variable name is empty or contains '='"},
    };
    for (const auto& c : cases) {
        auto result = run(c.options);
        ASSERT_TRUE(std::holds_alternative<std::error_code>(result)) << c.name;
        EXPECT_EQ(os_error_text(std::get<std::error_code>(result)), c.message) << c.name;
    }
}

TEST(ChildProcess, StartsWithDefaultSignalsWhateverWeSet) {
    // Ignored and blocked here; the child must see SIGPIPE at default and nothing blocked.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    auto result = std::get<Finished>(
        run({"sh", {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"}, std::nullopt, {}}));
    ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    EXPECT_NE(result.out.find("SigBlk:\t0000000000000000"), std::string::npos) << result.out;
    // SIGPIPE is signal 13: bit 12 of the ignored mask must be clear.
    const auto ignored_line = result.out.substr(result.out.find("SigIgn:") + 8, 16);
    const auto ignored = std::stoull(ignored_line, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << result.out;
    EXPECT_EQ(ignored & (1ULL << (SIGXFSZ - 1)), 0u) << result.out;
}

TEST(ChildProcess, ReleasedChildIsKilledAndReaped) {
    auto task = []() -> asio::awaitable<pid_t> {
        auto spawned = spawn_child(runtime_executor(), {"sleep", {"60"}, std::nullopt, {}});
        auto& child = std::get<SpawnedChild>(spawned);
        co_return child.child.pid();  // the handle goes away unwaited here
    };
    const pid_t pid = block_on(task());
    for (int i = 0; i < 500 && (testing::process_exists(pid) || testing::zombie_children() > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(testing::process_exists(pid));
    EXPECT_EQ(testing::zombie_children(), 0u);
}

}  // namespace
}  // namespace velquin
