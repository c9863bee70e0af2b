#include "core/supervisor/supervisor_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/process/descriptor_passing.h"
#include "core/supervisor/supervisor.h"

extern char** environ;

namespace velquin {

namespace {

// One request as it arrived: its text and its descriptors (-1 where one is missing).
struct Arrival {
    std::vector<char> text;
    std::array<int, kRequestFdCount> fds;
    bool closed = false;  // our end of the socket is gone
};

void close_all(const std::array<int, kRequestFdCount>& fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

void report_failure(int report_fd, ExecReportKind kind, int error) {
    if (report_fd < 0) return;
    const ExecReport record{kind, error};
    ssize_t ignored = ::write(report_fd, &record, sizeof record);
    (void)ignored;
}

Arrival receive(int socket_fd, char* buffer, size_t size) {
    Arrival arrival;
    arrival.fds.fill(-1);
    const Received received = receive_with_descriptors(socket_fd, buffer, size, kRequestFdCount);
    if (received.bytes == 0 || (received.bytes < 0 && errno != EINTR && errno != EAGAIN)) {
        arrival.closed = true;
        return arrival;
    }
    std::copy(received.fds.begin(), received.fds.end(), arrival.fds.begin());
    if (received.bytes > 0 && !received.truncated && received.fds.size() == kRequestFdCount) {
        arrival.text.assign(buffer, buffer + received.bytes);
    }
    return arrival;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the forked supervisor: takes the run's descriptors and environment, then supervises.
[[noreturn]] void become_supervisor(ServerRequest& request, const std::array<int, kRequestFdCount>& fds) {
    // What the server ignores, the agent must not inherit.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    const int report_fd = fds[kRequestReport];
    for (int stream = 0; stream <= 2; ++stream) {
        if (::dup2(fds[kRequestStdin + stream], stream) < 0) {
            report_failure(report_fd, ExecReportKind::SupervisorFailed, errno);
            ::_exit(127);
        }
        ::close(fds[kRequestStdin + stream]);
    }
    if (::fchdir(fds[kRequestDirectory]) != 0) {
        report_failure(report_fd, ExecReportKind::SupervisorFailed, errno);
        ::_exit(127);
    }
    ::close(fds[kRequestDirectory]);
    if (request.working_dir && ::chdir(request.working_dir->c_str()) != 0) {
        report_failure(report_fd, ExecReportKind::SetupFailed, errno);
        ::_exit(127);
    }
    take_on(request.attributes);
    auto environment = pointers_to(request.environment);
    environ = environment.data();
    request.command.lifeline_fd = fds[kRequestLifeline];
    request.command.exec_report_fd = report_fd;
    request.command.forked_by_server = true;
    exit_like(supervise(request.command));
}

void start_supervisor(const Arrival& arrival, int socket_fd, int signals_fd) {
    auto request = decode_server_request(std::string_view(arrival.text.data(), arrival.text.size()));
    if (!request) {
        // Only a module and server of different versions could disagree on the form.
        report_failure(arrival.fds[kRequestReport], ExecReportKind::SupervisorFailed, EPROTO);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(socket_fd);
        ::close(signals_fd);
        become_supervisor(*request, arrival.fds);
    }
    if (pid < 0) report_failure(arrival.fds[kRequestReport], ExecReportKind::SupervisorFailed, errno);
}

void reap_supervisors() {
    int status;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

}  // namespace

// Descriptors of ours that were inheritable when the server started: held here, a pipe
// among them would never see its end for as long as we live.
void close_inherited_descriptors(int socket_fd) {
#ifndef SYS_close_range
    constexpr long SYS_close_range = 436;
#endif
    for (int fd = 3; fd < socket_fd; ++fd) ::close(fd);
    ::syscall(SYS_close_range, socket_fd + 1, ~0U, 0);
}

void serve_supervisor_requests(int socket_fd) {
    close_inherited_descriptors(socket_fd);
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &children, nullptr);
    const int signals_fd = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
    // A terminal's Ctrl-C goes to the whole foreground group, us included; the runs' own
    // supervisors decide about their agents, and this one must stay for the next run.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // Left unfilled: pages the requests never reach are never touched, nor copied by a fork.
    constexpr size_t kBufferSize = kMaxServerRequest + 1;
    const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    for (;;) {
        pollfd watched[2] = {{socket_fd, POLLIN, 0}, {signals_fd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) continue;
        if (watched[1].revents != 0) {
            signalfd_siginfo info;
            while (::read(signals_fd, &info, sizeof info) > 0) {
            }
            reap_supervisors();
        }
        if (watched[0].revents == 0) continue;
        Arrival arrival = receive(socket_fd, buffer.get(), kBufferSize);
        if (arrival.closed) break;
        if (arrival.text.empty()) {
            report_failure(arrival.fds[kRequestReport], ExecReportKind::SupervisorFailed, EPROTO);
        } else {
            start_supervisor(arrival, socket_fd, signals_fd);
        }
        close_all(arrival.fds);
    }
    ::_exit(0);
}

}  // namespace velquin
