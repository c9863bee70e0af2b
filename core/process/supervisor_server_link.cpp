#include "core/process/supervisor_server_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "core/process/descriptor_passing.h"
#include "core/process/inherited_attributes.h"
#include "core/process/supervisor_program.h"
#include "core/runtime/fork_safety.h"

namespace velquin {

namespace {

// The descriptor number the server finds its socket at.
constexpr int kServerSocketFd = 3;
// waitid's P_PIDFD (Linux 5.4), which this C library's headers do not name.
constexpr auto kWaitByPidfd = static_cast<idtype_t>(3);

class ServerLink {
public:
    ServerSendResult send(std::string_view message, const std::array<int, kRequestFdCount>& fds,
                          const EnvironmentEntries& server_env) {
        if (message.size() > kMaxServerRequest) return ServerSendResult::TooLarge;
        std::lock_guard lock(mutex_);
        // Its supervisors run with the server's credentials, which must be ours. A server
        // killed from outside leaves its waiting supervisors holding the socket, so that
        // sending alone would not find it gone.
        if (socket_ >= 0 && (current_credentials() != credentials_ || server_ended())) forget_server();
        // A server found gone is replaced once: it may have been killed from outside.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (socket_ < 0 && !start_server(server_env)) return ServerSendResult::Unavailable;
            const int error = send_once(message, fds);
            if (error == 0) return ServerSendResult::Sent;
            if (error == EMSGSIZE) return ServerSendResult::TooLarge;
            if (error != EPIPE && error != ECONNRESET && error != ENOTCONN) return ServerSendResult::Unavailable;
            forget_server();
        }
        return ServerSendResult::Unavailable;
    }

private:
    int send_once(std::string_view message, const std::array<int, kRequestFdCount>& fds) const {
        return send_with_descriptors(socket_, message.data(), message.size(), fds);
    }

    bool start_server(const EnvironmentEntries& server_env) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
        // The server's end must not already sit where the server expects it, or the dup2
        // below would leave it close-on-exec.
        int theirs = ends[1];
        if (theirs == kServerSocketFd) {
            theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kServerSocketFd + 1);
            ::close(ends[1]);
            if (theirs < 0) {
                ::close(ends[0]);
                return false;
            }
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawn_file_actions_adddup2(&actions, theirs, kServerSocketFd);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        sigfillset(&signals);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string program = supervisor_program();
        std::string flag = "--serve";
        std::string fd = std::to_string(kServerSocketFd);
        char* argv[] = {program.data(), flag.data(), fd.data(), nullptr};
        // Not `environ`: posix_spawn's child reads the array while another thread of ours
        // may be changing the environment (and glibc freeing the array).
        std::vector<std::string> env_copy = server_env;
        std::vector<char*> envp;
        envp.reserve(env_copy.size() + 1);
        for (std::string& entry : env_copy) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        const int failed =
            ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(theirs);
        if (failed != 0) {
            ::close(ends[0]);
            return false;
        }
        socket_ = ends[0];
        register_parent_only_fd(socket_);
        credentials_ = current_credentials();
        // Not reaped yet, so the pid is still the server's.
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd_ >= 0) register_parent_only_fd(pidfd_);
        return true;
    }

    bool server_ended() const {
        pollfd watch{pidfd_, POLLIN, 0};
        return pidfd_ >= 0 && ::poll(&watch, 1, 0) > 0;
    }

    // The server closed its end (it was killed from outside), or is no longer the one to
    // use, and ends once its end of the socket closes. It is our child: reaped here,
    // through its pidfd, which names it even if someone else reaped it and its pid was
    // reused.
    void forget_server() {
        forget_parent_only_fd(socket_);
        ::close(socket_);
        socket_ = -1;
        if (pidfd_ < 0) return;
        siginfo_t info;
        while (::waitid(kWaitByPidfd, static_cast<id_t>(pidfd_), &info, WEXITED) < 0 &&
               errno == EINTR) {
        }
        forget_parent_only_fd(pidfd_);
        ::close(pidfd_);
        pidfd_ = -1;
    }

    std::mutex mutex_;
    int socket_ = -1;
    int pidfd_ = -1;
    Credentials credentials_;
};

// A forked child starts without a server: the parent's is not its own (its socket is
// closed there).
ServerLink& server_link() { return PerProcess<ServerLink>::get(); }

}  // namespace

ServerSendResult send_to_supervisor_server(std::string_view message,
                                           const std::array<int, kRequestFdCount>& fds,
                                           const EnvironmentEntries& server_env) {
    return server_link().send(message, fds, server_env);
}

}  // namespace velquin
