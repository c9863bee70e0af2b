#include "core/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/process/descriptor_passing.h"
#include "core/process/supervisor_program.h"
#include "core/process/supervisor_protocol.h"
#include "core/process/supervisor_server_link.h"
#include "core/runtime/awaitable_io.h"
#include "core/runtime/fork_safety.h"

namespace velquin {

namespace {

// A file descriptor closed on scope exit unless released.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::error_code last_error() { return {errno, std::system_category()}; }

// Every descriptor we create is close-on-exec from birth, so a sibling run's child never
// inherits our pipes (it would otherwise hold our stdout open and stall end-of-output).
Result<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The lifeline: a socket pair rather than a pipe, because the supervisor also writes to
// it (its identity, and its agent's end; see supervisor_protocol.h).
Result<Pipe, std::error_code> make_lifeline() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return last_error();
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's ends must not sit on 0, 1 or 2 (possible when our own standard streams are
// closed), or one dup2 in the child would clobber another; move them above 2.
std::error_code move_above_std_streams(UniqueFd& fd) {
    if (fd.get() > 2) return {};
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return last_error();
    fd.reset(moved);
    return {};
}

class SpawnInputCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "velquin spawn input"; }
    std::string message(int value) const override {
        switch (static_cast<SpawnInputError>(value)) {
            case SpawnInputError::NulByte: return "nul byte found in provided data";
            case SpawnInputError::InvalidEnvironmentName:
                return "environment variable name is empty or contains '='";
        }
        return "invalid spawn input";
    }
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Refuses what exec would silently truncate or misread.
std::error_code check_spawn_input(const SpawnOptions& options) {
    if (has_nul(options.program)) return SpawnInputError::NulByte;
    for (const auto& arg : options.args) {
        if (has_nul(arg)) return SpawnInputError::NulByte;
    }
    if (options.working_dir && has_nul(*options.working_dir)) return SpawnInputError::NulByte;
    for (const auto& [name, value] : options.env) {
        if (has_nul(name) || has_nul(value)) return SpawnInputError::NulByte;
        if (name.empty() || name.find('=') != std::string::npos) {
            return SpawnInputError::InvalidEnvironmentName;
        }
    }
    return {};
}

// Everything the child needs, prepared before vfork: the child may only make
// async-signal-safe calls and must not allocate.
struct ChildSetup {
    char* const* candidates;  // the paths to try in turn, null-terminated
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // nullptr: inherit
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    pid_t parent_pid;
    // Close-on-exec here, but handed to the supervisor, which hands it on to the program:
    // see ExecReport.
    int error_pipe;
    int lifeline;  // the supervisor's end
};

// Reports why the child could not exec through the error pipe and ends it. A pipe rather
// than shared memory, so that the report also works where vfork behaves like fork
// (under some sanitizers, for instance).
[[noreturn]] void child_fail(const ChildSetup* setup, int error,
                             ExecReportKind kind = ExecReportKind::SupervisorFailed) {
    const ExecReport failure{kind, error};
    ssize_t ignored = ::write(setup->error_pipe, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// Tries each candidate path as execvp does with the directories of PATH: a missing file or
// directory moves on to the next, a permission failure is remembered and reported only if
// no later candidate runs, any other failure ends the search.
[[noreturn]] void exec_first_candidate(const ChildSetup* setup) {
    int failure = ENOENT;
    bool denied = false;
    for (char* const* path = setup->candidates; *path != nullptr; ++path) {
        ::execve(*path, setup->argv, setup->envp);
        failure = errno;
        switch (failure) {
            case EACCES: denied = true; break;
            case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT: break;
            default: child_fail(setup, failure);
        }
    }
    child_fail(setup, denied ? EACCES : failure);
}

// Runs in the vfork child, which shares our memory until it execs: no allocation, no
// locks, only system calls. Signals are blocked on entry (see spawn_child).
[[noreturn]] void child_after_vfork(const ChildSetup* setup) {
    // Stop with our process: the signal fires when the spawning thread ends, which for a
    // runtime worker means our process exits. SIGTERM rather than SIGKILL, because an
    // agent's launcher forwards it to the program it started and a killed launcher would
    // orphan it. If the parent is already gone, stop now.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != setup->parent_pid) ::_exit(127);

    if (::dup2(setup->stdin_fd, 0) < 0 || ::dup2(setup->stdout_fd, 1) < 0 ||
        ::dup2(setup->stderr_fd, 2) < 0) {
        child_fail(setup, errno);
    }
    if (setup->working_dir != nullptr && ::chdir(setup->working_dir) != 0) {
        child_fail(setup, errno, ExecReportKind::SetupFailed);
    }
    // Only the supervisor inherits these two (the fd table is the child's own after vfork).
    if (::fcntl(setup->error_pipe, F_SETFD, 0) != 0 || ::fcntl(setup->lifeline, F_SETFD, 0) != 0) {
        child_fail(setup, errno);
    }
    // Reset caught signals to their defaults before unblocking, so that no handler of
    // ours runs in the child on shared memory; SIGPIPE and SIGXFSZ go back to default even
    // when ignored here (an interpreter commonly ignores SIGPIPE, and an ignored signal
    // stays ignored across exec).
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool caught = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (caught || sig == SIGPIPE || sig == SIGXFSZ) ::sigaction(sig, &default_action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    exec_first_candidate(setup);
}

// vfork suspends only the calling thread until the child execs or exits, and copies no
// page tables, so spawning stays cheap however large the interpreter's memory is.
__attribute__((noinline)) pid_t vfork_and_exec(const ChildSetup* setup) {
    pid_t pid = ::vfork();
    if (pid == 0) child_after_vfork(setup);
    return pid;
}

std::error_code exec_failure_error(const ExecReport& failure) {
    if (failure.kind == ExecReportKind::AgentFailed || failure.kind == ExecReportKind::SetupFailed) {
        return std::error_code(failure.value, std::system_category());
    }
    const bool unavailable = failure.value == ENOENT || failure.value == EACCES ||
                             failure.value == ENOTDIR || failure.value == ENOEXEC;
    return unavailable ? SupervisorError::Unavailable : SupervisorError::Failed;
}

// Reads the start report to its end: the program's pid once it runs, else why not.
Result<pid_t, std::error_code> read_exec_report(int fd) {
    ExecReport records[2];  // a pid and a failure at most
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(records) + got, sizeof records - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof records) break;
    }
    pid_t program = -1;
    for (size_t i = 0; i < got / sizeof(ExecReport); ++i) {
        if (records[i].kind != ExecReportKind::AgentStarted) return exec_failure_error(records[i]);
        program = records[i].value;
    }
    // Ended without a word: the supervisor died before it could report (a server that
    // is not of this version, say).
    if (program <= 0) return std::error_code(SupervisorError::Failed);
    return program;
}

void reap_blocking(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return ExitStatus{-1, true};
    return ExitStatus{WEXITSTATUS(wait_status), false};
}

}  // namespace

std::error_code make_error_code(SpawnInputError error) {
    static const SpawnInputCategory category;
    return {static_cast<int>(error), category};
}

ProcessHandle::ProcessHandle(int pidfd) : pidfd_(pidfd), generation_(fork_generation()) {
    register_parent_only_fd(pidfd_);
}

void ProcessHandle::close() {
    if (pidfd_ < 0 || generation_ != fork_generation()) return;
    forget_parent_only_fd(pidfd_);
    ::close(pidfd_);
    pidfd_ = -1;
}

ProcessHandle::~ProcessHandle() { close(); }  // in a forked child, the fork closed it

void ProcessHandle::signal(int signal) const {
    if (pidfd_ < 0 || generation_ != fork_generation()) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::move(other.handle_)),
      executor_(std::move(other.executor_)),
      exit_report_fd_(std::exchange(other.exit_report_fd_, -1)),
      reaped_(other.reaped_),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || reaped_ || handle_ == nullptr) return;
    // A supervisor of the server's stops its run when our end of its lifeline closes,
    // which goes with this; a signal might reach it once it serves a later run. Nor is it
    // ours to reap.
    if (exit_report_fd_ >= 0) return;
    handle_->signal(SIGKILL);
    // Reaped by a detached waiter on the runtime, so that no zombie is left behind.
    auto orphan = std::make_shared<ChildProcess>(std::move(*this));
    asio::co_spawn(
        orphan->executor_, [orphan]() -> asio::awaitable<void> { co_await orphan->async_wait(); },
        asio::detached);
}

asio::awaitable<Result<ExitStatus, std::error_code>> ChildProcess::async_wait() {
    if (reaped_) co_return status_;
    std::error_code wait_error = co_await wait_until_ended();
    if (exit_report_fd_ < 0) co_return co_await reap(wait_error);
    // The watch's wake-up is a hint: under AddressSanitizer one in a few hundred short runs
    // woke with nothing on the lifeline yet, and was taken for a killed agent.
    std::optional<ExitStatus> reported;
    while (!wait_error && !(reported = reported_exit())) wait_error = co_await wait_until_ended();
    if (wait_error == asio::error::operation_aborted) co_return wait_error;
    reaped_ = true;
    status_ = reported.value_or(ExitStatus{-1, true});
    co_return status_;
}

// A child of ours has ended when its pidfd turns readable. A supervisor of the server's
// has ended the run when its end report arrives on the lifeline, or the lifeline closes
// (it was killed): it does not exit, but waits for another run. The descriptor object
// watches a duplicate, because it closes what it owns while the original is still in use.
asio::awaitable<std::error_code> ChildProcess::wait_until_ended() {
    const int ends = exit_report_fd_ >= 0 ? exit_report_fd_ : handle_->fd();
    int watched = ::fcntl(ends, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return last_error();
    AwaitablePipe exit_watch(executor_, watched);
    auto [wait_error] = co_await exit_watch.async_wait(AwaitablePipe::wait_read);
    // Taken out of the event loop before it is closed: closing alone leaves it registered
    // for as long as the handle keeps the same open file alive, and a later wake-up of
    // that file would be delivered to whichever watch reuses the loop's record of it.
    ::close(exit_watch.release());
    co_return wait_error;
}

// The reap never blocks: a worker thread (and the strand it serves, with the child's
// stdin writer on it) must not sit in waitpid for a child that still runs. Once the
// watch has fired (or failed), the reap is retried every few milliseconds until the
// child can be reaped; the descriptor is not waited on again, because its readiness
// was already reported. Seen before the watch was taken out of the loop: a watch that
// completed while its child still ran, and a blocking reap that deadlocked the run.
asio::awaitable<Result<ExitStatus, std::error_code>> ChildProcess::reap(std::error_code wait_error) {
    int status = 0;
    for (;;) {
        pid_t reaped;
        do {
            reaped = ::waitpid(pid_, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped > 0) break;
        if (reaped < 0) co_return last_error();
        if (wait_error == asio::error::operation_aborted) co_return std::error_code(wait_error);
        AwaitableTimer poll(executor_, std::chrono::milliseconds(5));
        co_await poll.async_wait();
    }
    reaped_ = true;
    status_ = exit_status_of(status);
    co_return status_;
}

// The run's end as the supervisor reported it; a supervisor that closed the lifeline
// without a report was killed before it could. Nothing while the lifeline is still empty.
std::optional<ExitStatus> ChildProcess::reported_exit() const {
    SupervisorExit record{};
    ssize_t got;
    do {
        // Left in place: a lifeline with something to read is how a stop on another
        // thread tells that the run had ended before it (see SupervisedChild).
        got = ::recv(exit_report_fd_, &record, sizeof record, MSG_DONTWAIT | MSG_PEEK);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (got > 0 && got < static_cast<ssize_t>(sizeof record)) return std::nullopt;  // the rest is coming
    if (got != static_cast<ssize_t>(sizeof record)) return ExitStatus{-1, true};
    return exit_status_of(record.wait_status);
}

namespace {

// The supervisor of one run, once started.
struct StartedSupervisor {
    pid_t pid = -1;
    int pidfd = -1;
    bool our_child = false;  // started directly, so reaped here; else the server reaps it
};

// Starts the supervisor program as our child, with its command on its command line: for
// a request the server cannot take. Its start report is read by the caller.
Result<pid_t, std::error_code> start_supervisor_directly(const SupervisorCommand& command, char* const* envp,
                                                         const SpawnOptions& options,
                                                         const std::array<int, kRequestFdCount>& fds) {
    std::vector<std::string> argv_strings{supervisor_program()};
    for (auto& arg : supervisor_arguments(command)) argv_strings.push_back(std::move(arg));
    std::vector<char*> argv = pointers_to(argv_strings);
    std::vector<std::string> candidate_strings{supervisor_program()};
    std::vector<char*> candidates = pointers_to(candidate_strings);
    ChildSetup setup{candidates.data(),
                     argv.data(),
                     envp,
                     options.working_dir ? options.working_dir->c_str() : nullptr,
                     fds[kRequestStdin],
                     fds[kRequestStdout],
                     fds[kRequestStderr],
                     ::getpid(),
                     fds[kRequestReport],
                     fds[kRequestLifeline]};

    // Block every signal around vfork: a handler must never run in the child while it
    // shares our memory. The child unblocks after resetting dispositions.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = vfork_and_exec(&setup);
    const int vfork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::error_code(vfork_errno, std::system_category());
    return pid;
}

// The identity a supervisor forked by the server sent on the lifeline before it started
// the agent (so it is there once the start report has ended).
Result<StartedSupervisor, std::error_code> receive_identity(int lifeline) {
    SupervisorIdentity identity{};
    const Received received = receive_with_descriptors(lifeline, &identity, sizeof identity, 1, MSG_DONTWAIT);
    if (received.bytes != static_cast<ssize_t>(sizeof identity) || received.fds.size() != 1 || identity.pid <= 0) {
        for (int fd : received.fds) ::close(fd);
        return std::error_code(SupervisorError::Failed);
    }
    return StartedSupervisor{identity.pid, received.fds[0], false};
}

}  // namespace

Result<SpawnedChild, std::error_code> spawn_child(const asio::any_io_executor& executor,
                                                  const SpawnOptions& options) {
    if (auto refused = check_spawn_input(options)) return refused;
    Pipe pipes[3];
    for (auto& pipe : pipes) {
        auto made = make_pipe();
        if (!made) return made.error();
        pipe = std::move(made).value();
    }
    auto error_pipe = make_pipe();
    if (!error_pipe) return error_pipe.error();
    auto lifeline = make_lifeline();
    if (!lifeline) return lifeline.error();
    // Where a child of ours would start: sent to the server, which is not in it.
    UniqueFd current_directory(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The supervisor's ends, in the order of a server request.
    std::array<UniqueFd*, kRequestFdCount> theirs{&pipes[0].read_end,     &pipes[1].write_end,
                                                  &pipes[2].write_end,    &error_pipe->write_end,
                                                  &lifeline->write_end,   &current_directory};
    for (UniqueFd* fd : theirs) {
        if (fd->get() < 0) continue;
        if (auto error = move_above_std_streams(*fd)) return error;
    }
    std::array<int, kRequestFdCount> their_fds;
    for (size_t i = 0; i < kRequestFdCount; ++i) their_fds[i] = theirs[i]->get();

    const EnvironmentSnapshot inherited = options.inherited_env ? options.inherited_env : snapshot_environment();
    ServerRequest request;
    request.environment = layer_environment(*inherited, options.env);
    request.working_dir = options.working_dir;
    SupervisorCommand& command = request.command;
    command.lifeline_fd = their_fds[kRequestLifeline];
    command.exec_report_fd = their_fds[kRequestReport];
    command.grace = kStopGrace;
    command.stop_signal = options.stop_signal;
    command.stop_leftovers = options.stop_leftovers;
    command.candidates = exec_candidates(options.program, request.environment);
    command.agent_argv.reserve(options.args.size() + 1);
    command.agent_argv.push_back(options.program);
    command.agent_argv.insert(command.agent_argv.end(), options.args.begin(), options.args.end());

    StartedSupervisor supervisor;
    bool by_server = false;
    if (current_directory.get() >= 0) {
        request.attributes = current_attributes();
        // A server started now serves every later run: it gets our environment, not this
        // run's variables over it.
        by_server = send_to_supervisor_server(encode_server_request(request), their_fds,
                                              *inherited) == ServerSendResult::Sent;
    }
    if (!by_server) {
        std::vector<char*> envp = pointers_to(request.environment);
        auto pid = start_supervisor_directly(command, envp.data(), options, their_fds);
        if (!pid) return pid.error();
        supervisor.pid = *pid;
        supervisor.our_child = true;
    }
    for (UniqueFd* fd : theirs) fd->reset();
    auto program = read_exec_report(error_pipe->read_end.get());
    if (!program) {
        if (supervisor.our_child) reap_blocking(supervisor.pid);
        return program.error();
    }

    if (by_server) {
        auto identified = receive_identity(lifeline->read_end.get());
        if (!identified) return identified.error();
        supervisor = *identified;
    } else {
        supervisor.pidfd = pidfd_open(supervisor.pid);
        if (supervisor.pidfd < 0) {
            auto error = last_error();
            ::kill(supervisor.pid, SIGKILL);
            reap_blocking(supervisor.pid);
            return error;
        }
        ::fcntl(supervisor.pidfd, F_SETFD, FD_CLOEXEC);  // pidfds are close-on-exec already; be explicit
    }

    const int lifeline_fd = lifeline->read_end.release();
    SpawnedChild spawned{
        ChildProcess(supervisor.pid, std::make_shared<ProcessHandle>(supervisor.pidfd), executor,
                     supervisor.our_child ? -1 : lifeline_fd),
        *program,
        ParentPipe(executor, pipes[0].write_end.release()),
        ParentPipe(executor, pipes[1].read_end.release()),
        ParentPipe(executor, pipes[2].read_end.release()),
        ParentFd(lifeline_fd),
    };
    return spawned;
}

}  // namespace velquin
