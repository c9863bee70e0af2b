#include "core/supervisor/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/process/descriptor_passing.h"
#include "core/process/process_tree.h"

extern char** environ;

namespace velquin {

namespace {

using Clock = std::chrono::steady_clock;

// After SIGKILL, how often what is left (and what it started meanwhile) is killed again.
constexpr std::chrono::milliseconds kKillRepeat{20};

// Tells the run which process we are (see SupervisorIdentity). Without it the run could
// neither watch nor stop us, so a failure ends the start. Returns 0 or the errno.
int send_identity(int lifeline_fd) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (pidfd < 0) return errno;
    const SupervisorIdentity identity{::getpid()};
    const int failure = send_with_descriptors(lifeline_fd, &identity, sizeof identity, std::span(&pidfd, 1));
    ::close(pidfd);
    return failure;
}

// In the forked agent: tries each candidate as execvp does with the directories of PATH
// (a missing file moves on, a permission failure counts only if nothing later runs).
[[noreturn]] void exec_agent(char* const* candidates, char* const* argv, int report_fd) {
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // Should the supervisor itself be killed, the agent is asked to stop with it; SIGTERM,
    // because a launcher forwards it to the program it started.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int failure = ENOENT;
    bool denied = false;
    for (char* const* path = candidates; *path != nullptr; ++path) {
        ::execve(*path, argv, environ);
        failure = errno;
        if (failure == EACCES) {
            denied = true;
        } else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE &&
                   failure != ENODEV && failure != ETIMEDOUT) {
            break;
        }
    }
    write_exec_report(report_fd, ExecReportKind::AgentFailed, denied ? EACCES : failure);
    ::_exit(127);
}

// vfork: the agent's start copies no page tables, and we go on only once it runs (or
// failed to), which is when the run learns of it anyway. The child makes only system
// calls (signals stay blocked until exec_agent clears the mask, and none is caught here).
__attribute__((noinline)) pid_t start_agent(char* const* candidates, char* const* argv, int report_fd) {
    const pid_t pid = ::vfork();
    if (pid == 0) exec_agent(candidates, argv, report_fd);
    return pid;
}

void signal_subtree(int signal) {
    ProcessTree tree;
    tree.add_descendants_of(::getpid());
    tree.signal_all(signal);
}

enum class Phase { Running, AskingAgent, EndingRest, Killing, Done };

class Supervisor {
public:
    explicit Supervisor(const SupervisorCommand& command) : command_(command) {}
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    int run() {
        if (!start()) return agent_status_.value_or(127 << 8);
        while (phase_ != Phase::Done) {
            reap();
            if (phase_ == Phase::Done) break;
            wait_for_event();
            on_deadline();
        }
        // A process that could not be killed in time: report the agent as killed.
        const int status = agent_status_.value_or(SIGKILL);
        report_exit(status);
        return status;
    }

    ~Supervisor() {
        if (signals_ >= 0) ::close(signals_);
    }

private:
    bool start() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::fcntl(command_.lifeline_fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(command_.exec_report_fd, F_SETFD, FD_CLOEXEC);
        watch_signals();
        bool started = false;
        if (const int failure = command_.forked_by_server ? send_identity(command_.lifeline_fd) : 0; failure != 0) {
            write_exec_report(command_.exec_report_fd, ExecReportKind::SupervisorFailed, failure);
        } else {
            started = start_agent_reporting();
        }
        ::close(command_.exec_report_fd);
        let_go_of_standard_streams();
        return started;
    }

    // The signals that ask for a stop, and SIGCHLD, arrive through a descriptor. One sent
    // before this run began (a Ctrl-C while a pooled supervisor waited for work) is not
    // this run's and is dropped.
    void watch_signals() {
        const sigset_t handled = block_supervisor_signals();
        signals_ = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
        signalfd_siginfo stale;
        while (::read(signals_, &stale, sizeof stale) == static_cast<ssize_t>(sizeof stale)) {
        }
    }

    bool start_agent_reporting() {
        std::vector<std::string> candidates = command_.candidates;
        std::vector<std::string> argv = command_.agent_argv;
        const auto candidate_pointers = pointers_to(candidates);
        const auto argv_pointers = pointers_to(argv);
        agent_ = start_agent(candidate_pointers.data(), argv_pointers.data(), command_.exec_report_fd);
        if (agent_ < 0) {
            write_exec_report(command_.exec_report_fd, ExecReportKind::AgentFailed, errno);
            return false;
        }
        write_exec_report(command_.exec_report_fd, ExecReportKind::AgentStarted, agent_);
        return true;
    }

    // Reaps every child that has ended; settles the run once nothing is left.
    void reap() {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                if (pid == agent_) on_agent_exit(status);
                continue;
            }
            if (pid < 0 && errno == EINTR) continue;
            if (pid < 0 && errno == ECHILD && agent_status_) phase_ = Phase::Done;
            return;
        }
    }

    void on_agent_exit(int status) {
        agent_status_ = status;
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (phase_ == Phase::Running && clean && !command_.stop_leftovers) {
            phase_ = Phase::Done;  // what it left running in the background stays
        } else if (phase_ == Phase::Running || phase_ == Phase::AskingAgent) {
            end_rest();
        }
    }

    void request_stop() {
        if (phase_ != Phase::Running) return;
        stop_began_ = Clock::now();
        phase_ = Phase::AskingAgent;
        deadline_ = *stop_began_ + command_.grace;
        ::kill(agent_, command_.stop_signal);  // not yet reaped, so the pid is still its own
    }

    // After a stop request the rest has what is left of the grace (kRestGrace at least);
    // after the agent died by itself, only kRestGrace: nothing waits for its tools' work.
    void end_rest() {
        const auto now = Clock::now();
        phase_ = Phase::EndingRest;
        deadline_ = stop_began_ ? std::max(now + kRestGrace, *stop_began_ + command_.grace) : now + kRestGrace;
        signal_subtree(SIGTERM);
    }

    void kill_rest() {
        const auto now = Clock::now();
        if (phase_ != Phase::Killing) give_up_at_ = now + kKillWait;
        phase_ = Phase::Killing;
        deadline_ = now + kKillRepeat;
        signal_subtree(SIGKILL);
    }

    void on_deadline() {
        if (phase_ == Phase::Running || phase_ == Phase::Done || Clock::now() < deadline_) return;
        switch (phase_) {
            case Phase::AskingAgent: end_rest(); break;
            case Phase::EndingRest: kill_rest(); break;
            case Phase::Killing:
                if (Clock::now() >= give_up_at_) {
                    phase_ = Phase::Done;
                } else {
                    kill_rest();
                }
                break;
            default: break;
        }
    }

    int poll_timeout() const {
        if (phase_ == Phase::Running) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    }

    void wait_for_event() {
        pollfd watched[2] = {{signals_, POLLIN, 0}, {lifeline_open_ ? command_.lifeline_fd : -1, POLLIN, 0}};
        if (::poll(watched, 2, poll_timeout()) <= 0) return;
        if (watched[0].revents != 0) read_signals();
        if (watched[1].revents != 0) read_lifeline();
    }

    void read_signals() {
        signalfd_siginfo info;
        while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo != SIGCHLD) request_stop();
        }
    }

    void report_exit(int status) {
        if (!lifeline_open_) return;  // our process is gone: nobody asks
        const SupervisorExit record{status};
        ssize_t ignored = ::send(command_.lifeline_fd, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }

    // A byte on the lifeline is our stop request; end of file (or an error) means our
    // process is gone. The lifeline stays open: whoever started us closes it.
    void read_lifeline() {
        char byte;
        const ssize_t n = ::read(command_.lifeline_fd, &byte, 1);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) lifeline_open_ = false;
        request_stop();
    }

    const SupervisorCommand& command_;
    int signals_ = -1;
    bool lifeline_open_ = true;
    pid_t agent_ = -1;
    std::optional<int> agent_status_;
    Phase phase_ = Phase::Running;
    std::optional<Clock::time_point> stop_began_;
    Clock::time_point deadline_{};
    Clock::time_point give_up_at_{};
};

}  // namespace

int supervise(const SupervisorCommand& command) { return Supervisor(command).run(); }

sigset_t block_supervisor_signals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    return handled;
}

// Our pipes are the agent's alone: holding them here would keep a run's output open for
// as long as the supervisor lives.
void let_go_of_standard_streams() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
}

void exit_like(int wait_status) {
    if (WIFEXITED(wait_status)) ::_exit(WEXITSTATUS(wait_status));
    const int signal = WTERMSIG(wait_status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace velquin
