// ChildProcess: a spawned agent with its three pipes. Move-only; a child whose handle goes
// away without having been waited for is killed (SIGKILL) and reaped in the background.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "core/request/run_request.h"

namespace velquin {

// "No such file or directory (os error 2)": the system's text for an error number
// followed by the number, the form every "agent process error" detail uses.
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

struct SpawnOptions {
    std::string program;  // a bare name is looked up on PATH like execvp does
    std::vector<std::string> args;
    std::optional<std::string> working_dir;
    EnvPairs env;  // set over the inherited environment, in order (later pairs win)
};

// How a child ended: an exit code, or -1 when a signal ended it.
struct ExitStatus {
    int code = 0;
    bool signaled = false;
    bool success() const { return !signaled && code == 0; }
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }

    // SIGKILL through the process descriptor, so a recycled pid is never hit. Safe to call
    // from any thread and at any time before the handle is released; errors are ignored.
    void kill() const;

    // Waits for the exit without blocking a thread and reaps the child. After a successful
    // wait, later calls return the same status at once.
    asio::awaitable<std::variant<ExitStatus, std::error_code>> async_wait();

private:
    friend struct SpawnedChild;
    friend std::variant<struct SpawnedChild, std::error_code> spawn_child(
        const asio::any_io_executor&, const SpawnOptions&);

    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
    asio::any_io_executor executor_;
};

// A spawned child and the parent's ends of its three pipes, all close-on-exec and
// registered with the given executor.
struct SpawnedChild {
    ChildProcess child;
    asio::posix::stream_descriptor stdin_pipe;
    asio::posix::stream_descriptor stdout_pipe;
    asio::posix::stream_descriptor stderr_pipe;
};

// Spawns the program with three fresh pipes. Must run on a runtime worker thread (see
// runtime.h): the child gets SIGKILL when that thread, and so the process, ends. The child
// starts with default signal dispositions and an empty signal mask.
std::variant<SpawnedChild, std::error_code> spawn_child(const asio::any_io_executor& executor,
                                                        const SpawnOptions& options);

// Writes all of `data` and closes the pipe; write errors (an agent that exits early) are
// ignored.
asio::awaitable<void> write_all_and_close(asio::posix::stream_descriptor pipe, std::string data);

}  // namespace velquin
