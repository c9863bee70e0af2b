#include "core/supervisor/supervisor_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/process/descriptor_passing.h"
#include "core/supervisor/supervisor.h"

extern char** environ;

namespace velquin {

namespace {

// How long a supervisor waits for its next run before it leaves the pool (unless it is
// the only one waiting).
constexpr time_t kIdleLifetimeSeconds = 10;
// The most supervisors alive at once; the pool's table has a byte for each.
constexpr size_t kMaxSupervisors = 1 << 16;
constexpr size_t kBufferSize = kMaxServerRequest + 1;

// What the server and its supervisors share (an anonymous shared mapping made before the
// first fork): how many supervisors wait for a run, and which ones. A supervisor marks
// its slot before it counts itself in, and counts itself out before it clears its slot,
// so that the server, reaping a supervisor whose slot is still marked, can take it out of
// the count: one killed from outside while it waited is never counted on to take a run.
// (A death between the two steps makes the count too low, which only costs a fork.)
struct Pool {
    std::atomic<int> waiting;
    std::atomic<uint8_t> slots[kMaxSupervisors];
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free);

Pool* map_pool() {
    void* memory = ::mmap(nullptr, sizeof(Pool), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : new (memory) Pool{};
}

void close_all(const std::array<int, kRequestFdCount>& fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

// One request as it arrived: its text and its descriptors (-1 where one is missing).
struct Arrival {
    enum class Kind { Request, Malformed, TimedOut, Closed };
    Kind kind = Kind::Closed;
    std::vector<char> text;
    std::array<int, kRequestFdCount> fds;
};

Arrival receive(int socket_fd, char* buffer, int flags = 0) {
    Arrival arrival;
    arrival.fds.fill(-1);
    const Received received = receive_with_descriptors(socket_fd, buffer, kBufferSize, kRequestFdCount, flags);
    if (received.bytes < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arrival.kind = Arrival::Kind::TimedOut;
        return arrival;
    }
    if (received.bytes <= 0) return arrival;  // our end is closed
    std::copy(received.fds.begin(), received.fds.end(), arrival.fds.begin());
    if (!received.truncated && received.fds.size() == kRequestFdCount) {
        arrival.kind = Arrival::Kind::Request;
        arrival.text.assign(buffer, buffer + received.bytes);
    } else {
        arrival.kind = Arrival::Kind::Malformed;
    }
    return arrival;
}

// Only a module and server of different versions could disagree on the form.
void refuse(const Arrival& arrival) {
    write_exec_report(arrival.fds[kRequestReport], ExecReportKind::SupervisorFailed, EPROTO);
    close_all(arrival.fds);
}

// Gives the run its standard streams, working directory and inherited attributes; false
// once a failure is reported. The run's descriptors other than the lifeline and the
// report are closed either way.
bool prepare_run(const ServerRequest& request, const std::array<int, kRequestFdCount>& fds) {
    const int report_fd = fds[kRequestReport];
    auto fail = [&](ExecReportKind kind) {
        write_exec_report(report_fd, kind, errno);
        for (int stream = kRequestStdin; stream <= kRequestStderr; ++stream) ::close(fds[stream]);
        ::close(fds[kRequestDirectory]);
        return false;
    };
    for (int stream = 0; stream <= 2; ++stream) {
        if (::dup2(fds[kRequestStdin + stream], stream) < 0) return fail(ExecReportKind::SupervisorFailed);
    }
    for (int stream = kRequestStdin; stream <= kRequestStderr; ++stream) ::close(fds[stream]);
    const bool entered = ::fchdir(fds[kRequestDirectory]) == 0;
    ::close(fds[kRequestDirectory]);
    if (!entered) {
        write_exec_report(report_fd, ExecReportKind::SupervisorFailed, errno);
        return false;
    }
    if (request.working_dir && ::chdir(request.working_dir->c_str()) != 0) {
        write_exec_report(report_fd, ExecReportKind::SetupFailed, errno);
        return false;
    }
    take_on(request.attributes);
    return true;
}

// Waits until our end of the lifeline closes. Until then the run is ours: a stop request
// or a last-resort SIGKILL may still come, and must not find a later run here.
void wait_until_released(int lifeline_fd) {
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(lifeline_fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

bool nothing_left_running() {
    int status;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Supervises one run. Returns whether this supervisor can take another: nothing of the
// run is left running.
bool serve_run(const Arrival& arrival, char** own_environment) {
    auto request = decode_server_request(std::string_view(arrival.text.data(), arrival.text.size()));
    if (!request) {
        refuse(arrival);
        return true;
    }
    const int lifeline_fd = arrival.fds[kRequestLifeline];
    const int report_fd = arrival.fds[kRequestReport];
    if (prepare_run(*request, arrival.fds)) {
        auto environment = pointers_to(request->environment);
        environ = environment.data();
        request->command.lifeline_fd = lifeline_fd;
        request->command.exec_report_fd = report_fd;
        request->command.forked_by_server = true;
        (void)supervise(request->command);  // closes the report
        environ = own_environment;
    } else {
        ::close(report_fd);
        let_go_of_standard_streams();
    }
    // Not to hold a directory of the run's (a mount point, say) while waiting.
    if (::chdir("/") != 0) return false;
    wait_until_released(lifeline_fd);
    ::close(lifeline_fd);
    return nothing_left_running();
}

class PoolMember {
public:
    PoolMember(int socket_fd, Pool& pool, size_t slot, int wake_fd)
        : socket_fd_(socket_fd), pool_(pool), slot_(slot), wake_fd_(wake_fd), server_(::getppid()) {}

    // The server counted this supervisor in as waiting when it forked it.
    [[noreturn]] void serve() {
        const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
        char** own_environment = environ;
        for (;;) {
            end_with_the_server();
            const Arrival arrival = receive(socket_fd_, buffer.get());
            ::prctl(PR_SET_PDEATHSIG, 0);
            if (arrival.kind == Arrival::Kind::TimedOut) {
                if (leave_if_another_waits()) ::_exit(0);
                continue;
            }
            if (arrival.kind == Arrival::Kind::Closed) ::_exit(0);
            stop_waiting();
            if (arrival.kind == Arrival::Kind::Malformed) {
                refuse(arrival);
            } else if (!serve_run(arrival, own_environment)) {
                ::_exit(0);
            }
            wait_again();
        }
    }

private:
    // Without the server nobody would fork the next supervisor, and a request could wait
    // for ever: a supervisor waiting for work ends with it, and a request still queued
    // then fails (its start report closes unanswered). We replace a server found gone.
    void end_with_the_server() {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != server_) ::_exit(0);
    }

    void stop_waiting() {
        // The last waiting one taken: the server forks the next.
        if (pool_.waiting.fetch_sub(1) == 1) {
            const char byte = 0;
            ssize_t ignored = ::write(wake_fd_, &byte, 1);
            (void)ignored;
        }
        pool_.slots[slot_].store(0);
    }

    void wait_again() {
        pool_.slots[slot_].store(1);
        pool_.waiting.fetch_add(1);
    }

    bool leave_if_another_waits() {
        int waiting = pool_.waiting.load();
        while (waiting > 1) {
            if (pool_.waiting.compare_exchange_weak(waiting, waiting - 1)) {
                pool_.slots[slot_].store(0);
                return true;
            }
        }
        return false;
    }

    const int socket_fd_;
    Pool& pool_;
    const size_t slot_;
    const int wake_fd_;
    const pid_t server_;
};

class Server {
public:
    Server(int socket_fd, int signals_fd, Pool& pool, int wake_read, int wake_write)
        : socket_fd_(socket_fd), signals_fd_(signals_fd), pool_(pool), wake_read_(wake_read), wake_write_(wake_write) {}

    [[noreturn]] void serve() {
        for (;;) {
            // With none waiting, requests are watched here too: should no supervisor be
            // forked, they are refused rather than left unanswered.
            const bool none_waiting = pool_.waiting.load() <= 0 && !add_supervisor();
            pollfd watched[3] = {{socket_fd_, static_cast<short>(none_waiting ? POLLIN : 0), 0},
                                 {signals_fd_, POLLIN, 0},
                                 {wake_read_, POLLIN, 0}};
            if (::poll(watched, 3, -1) < 0) continue;
            if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) break;
            if (watched[1].revents != 0) reap_supervisors();
            if (watched[2].revents != 0) drain(wake_read_);
            if ((watched[0].revents & POLLIN) != 0 && pool_.waiting.load() <= 0 && !add_supervisor()) {
                refuse_one(errno);
            }
        }
        ::_exit(0);
    }

private:
    // Forks a supervisor that waits for a run; false (errno set) when none could be.
    bool add_supervisor() {
        size_t slot;
        if (!free_slots_.empty()) {
            slot = free_slots_.back();
            free_slots_.pop_back();
        } else if (next_slot_ < kMaxSupervisors) {
            slot = next_slot_++;
        } else {
            errno = EAGAIN;
            return false;
        }
        pool_.slots[slot].store(1);
        pool_.waiting.fetch_add(1);
        const pid_t pid = ::fork();
        if (pid == 0) become_supervisor(slot);
        if (pid < 0) {
            const int error = errno;
            pool_.waiting.fetch_sub(1);
            pool_.slots[slot].store(0);
            free_slots_.push_back(slot);
            errno = error;
            return false;
        }
        slot_of_.emplace(pid, slot);
        return true;
    }

    [[noreturn]] void become_supervisor(size_t slot) {
        ::close(signals_fd_);
        ::close(wake_read_);
        // What the server ignores, the agents must not inherit.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        // Nor does a Ctrl-C end a supervisor waiting for work.
        block_supervisor_signals();
        PoolMember(socket_fd_, pool_, slot, wake_write_).serve();
    }

    void reap_supervisors() {
        drain(signals_fd_);
        int status;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            const auto found = slot_of_.find(pid);
            if (found == slot_of_.end()) continue;
            const size_t slot = found->second;
            slot_of_.erase(found);
            if (pool_.slots[slot].exchange(0) != 0) pool_.waiting.fetch_sub(1);
            free_slots_.push_back(slot);
        }
    }

    // A request nobody can take (no supervisor could be forked) is answered with why.
    void refuse_one(int error) {
        const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
        const Arrival arrival = receive(socket_fd_, buffer.get(), MSG_DONTWAIT);
        write_exec_report(arrival.fds[kRequestReport], ExecReportKind::SupervisorFailed, error);
        close_all(arrival.fds);
    }

    static void drain(int fd) {
        char buffer[256];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }

    const int socket_fd_;
    const int signals_fd_;
    Pool& pool_;
    const int wake_read_;
    const int wake_write_;
    std::unordered_map<pid_t, size_t> slot_of_;
    std::vector<size_t> free_slots_;
    size_t next_slot_ = 0;
};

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
    // The supervisors hold it while they run agents, which must not inherit it.
    ::fcntl(socket_fd, F_SETFD, FD_CLOEXEC);
    // Every process sharing the socket shares this: a waiting supervisor's receive ends
    // after the idle lifetime, when it may leave the pool.
    const timeval idle_lifetime{kIdleLifetimeSeconds, 0};
    ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &idle_lifetime, sizeof idle_lifetime);
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &children, nullptr);
    const int signals_fd = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
    // A terminal's Ctrl-C goes to the whole foreground group, us included; the runs' own
    // supervisors decide about their agents, and this one must stay for the next run.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    Pool* pool = map_pool();
    int wake[2];
    if (signals_fd < 0 || pool == nullptr || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) ::_exit(1);
    Server(socket_fd, signals_fd, *pool, wake[0], wake[1]).serve();
}

}  // namespace velquin
