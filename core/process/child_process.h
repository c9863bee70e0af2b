// Spawning a child and waiting for its exit: the low layer under SupervisedChild.
#pragma once

#include <sys/types.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/errors/os_error.h"
#include "core/errors/result.h"
#include "core/process/environment.h"
#include "core/process/parent_pipe.h"

namespace velquin {

// How long the agent, and then its tree, have to end after a stop request before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

struct SpawnOptions {
    std::string program;  // a bare name is looked up on the child's PATH, as execvp does
    std::vector<std::string> args;
    std::optional<std::string> working_dir;
    EnvPairs env;  // set over the inherited environment, in order (later pairs win)
    // What the child inherits; taken from our environment at spawn time when absent.
    EnvironmentSnapshot inherited_env;
    // The request the program honours promptly when asked to stop (see
    // supervisor_protocol.h): sent to it alone, before the rest of its tree is stopped.
    int stop_signal = SIGTERM;
    // Whether what a program that exited with 0 left running is stopped too.
    bool stop_leftovers = false;
};

// How a child ended: an exit code, or a terminating signal (code -1).
struct ExitStatus {
    int code = 0;
    bool signaled = false;
    bool success() const { return !signaled && code == 0; }
};

// The process descriptor (pidfd) of a child, shared with whoever may need to signal it
// from another thread (a cancel callback), so that signalling never races with closing
// it. A pidfd always names the same process, so a recycled pid is never hit.
class ProcessHandle {
public:
    explicit ProcessHandle(int pidfd);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    int fd() const { return pidfd_; }
    // Sends `signal`; errors (the process already ended) are ignored, and so is a call in
    // a forked child, where the handle belongs to the parent.
    void signal(int signal) const;
    // Closes the descriptor once the process has been reaped and nothing will signal it
    // any more; signal() then does nothing. Not thread-safe: call it where signal() is
    // called (the child's strand).
    void close();

private:
    int pidfd_;
    uint64_t generation_;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // `exit_report_fd` is -1 for a child of ours, which is reaped here. For a process that
    // is not our child (a supervisor of the server's) it is where the process reports the
    // run's end (SupervisorExit), which is what async_wait() waits for; the process itself
    // goes on. It must stay open until async_wait() has returned.
    ChildProcess(pid_t pid, std::shared_ptr<ProcessHandle> handle, asio::any_io_executor executor,
                 int exit_report_fd = -1)
        : pid_(pid), handle_(std::move(handle)), executor_(std::move(executor)), exit_report_fd_(exit_report_fd) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A last resort: an unreaped child of ours is sent SIGKILL and reaped in the
    // background. SupervisedChild never lets it come to this.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // True once the end is known (and a child of ours reaped).
    bool reaped() const { return reaped_; }
    const std::shared_ptr<ProcessHandle>& handle() const { return handle_; }

    // Waits for the exit without blocking a thread and reaps the child. After a successful
    // wait, later calls return the same status at once.
    asio::awaitable<Result<ExitStatus, std::error_code>> async_wait();

private:
    asio::awaitable<std::error_code> wait_until_ended();
    asio::awaitable<Result<ExitStatus, std::error_code>> reap(std::error_code wait_error);
    std::optional<ExitStatus> reported_exit() const;

    pid_t pid_ = -1;
    std::shared_ptr<ProcessHandle> handle_;
    asio::any_io_executor executor_;
    int exit_report_fd_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
};

// A spawned child and the parent's ends of its three pipes, all close-on-exec and bound
// to the given executor. The child is the supervisor (supervisor_protocol.h), which runs
// the program with these pipes as its standard streams; `lifeline` is our end of the
// socket pair whose end of file tells it that we are gone. The supervisor is our child,
// or, normally, the supervisor server's (then `child` reads its end from `lifeline`).
struct SpawnedChild {
    ChildProcess child;
    pid_t program_pid;  // the program's, under the supervisor
    ParentPipe stdin_pipe;
    ParentPipe stdout_pipe;
    ParentPipe stderr_pipe;
    ParentFd lifeline;
};

// Why a spawn was refused before anything started: texts that the system would silently
// cut short or misread (a NUL byte ends a C string; "A=B" as a variable name would set
// variable A).
enum class SpawnInputError { NulByte = 1, InvalidEnvironmentName };
std::error_code make_error_code(SpawnInputError error);

// Spawns the program under its supervisor with three fresh pipes. Call it on a runtime
// worker thread (see runtime.h): a supervisor started directly is also sent SIGTERM when
// the spawning thread, and so our process, ends. The program starts with default SIGPIPE/SIGXFSZ
// dispositions, handlers reset and an empty signal mask. A supervisor that cannot be
// started fails the spawn with SupervisorError (supervisor_program.h).
Result<SpawnedChild, std::error_code> spawn_child(const asio::any_io_executor& executor,
                                                  const SpawnOptions& options);

}  // namespace velquin

template <>
struct std::is_error_code_enum<velquin::SpawnInputError> : std::true_type {};
