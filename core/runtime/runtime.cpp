#include "core/runtime/runtime.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include "core/runtime/fork_safety.h"

namespace velquin {

namespace {

// Workers block asynchronous signals: they go to the application's own threads (the
// interpreter handles them on its main thread), and a write to a pipe whose reader is
// gone fails with EPIPE here instead of raising SIGPIPE, whatever the host process set.
void block_asynchronous_signals() {
    sigset_t signals;
    sigfillset(&signals);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&signals, fault);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::set<int> open_descriptors() {
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
        }
        ::closedir(dir);
    }
    return fds;
}

// The event-loop descriptors (epoll, its wake-up eventfd, the timerfd) are created inside
// Asio, which does not hand them out. They are found as the anonymous-inode descriptors
// that appeared while the loop was set up, so that a forked child can close them.
bool is_event_loop_descriptor(int fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) return false;
    const std::string_view kind(target);
    return kind == "anon_inode:[eventpoll]" || kind == "anon_inode:[eventfd]" ||
           kind == "anon_inode:[timerfd]";
}

struct Runtime {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
    unsigned thread_count;

    Runtime() {
        register_event_loop_descriptors();
        thread_count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < thread_count; ++i) {
            // Detached on purpose: the runtime outlives every caller and is reclaimed by
            // the operating system at process exit.
            std::thread([this] {
                block_asynchronous_signals();
                context.run();
            }).detach();
        }
    }

    void register_event_loop_descriptors() {
        const std::set<int> before = open_descriptors();
        asio::steady_timer(context).expires_after(std::chrono::seconds(0));  // creates the reactor
        for (int fd : open_descriptors()) {
            if (!before.contains(fd) && is_event_loop_descriptor(fd)) register_parent_only_fd(fd);
        }
    }
};

// The current instance. Leaked on purpose (see the header). A forked child drops it
// without touching it (its workers do not exist there) and makes a new one on first use.
std::atomic<Runtime*> current{nullptr};
std::mutex creation_mutex;

void forget_runtime_in_forked_child() {
    current.store(nullptr, std::memory_order_release);
    // The forking thread may have held the mutex only if it was creating the runtime,
    // which cannot be the case while it is inside fork(); a fresh mutex is safe anyway.
    new (&creation_mutex) std::mutex();
}

Runtime& runtime() {
    static const bool hooked = (on_fork_child(forget_runtime_in_forked_child), true);
    (void)hooked;
    if (Runtime* instance = current.load(std::memory_order_acquire)) return *instance;
    std::lock_guard lock(creation_mutex);
    if (Runtime* instance = current.load(std::memory_order_acquire)) return *instance;
    auto* instance = new Runtime();
    current.store(instance, std::memory_order_release);
    return *instance;
}

}  // namespace

asio::io_context& runtime_context() { return runtime().context; }
asio::any_io_executor runtime_executor() { return runtime().context.get_executor(); }
unsigned runtime_thread_count() { return runtime().thread_count; }

}  // namespace velquin
