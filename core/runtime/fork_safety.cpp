#include "core/runtime/fork_safety.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace velquin {

namespace {

std::atomic<uint64_t> generation{0};

// Held across fork() by the prepare handler, so the set is never copied mid-change; the
// child, whose only thread is the one that forked, releases it after closing.
std::mutex registry_mutex;
std::unordered_set<int>& registry() {
    static auto* fds = new std::unordered_set<int>();  // leaked: used until process exit
    return *fds;
}

constexpr int kMaxHooks = 8;
void (*child_hooks[kMaxHooks])() = {};
std::atomic<int> hook_count{0};

void before_fork() { registry_mutex.lock(); }
void after_fork_in_parent() { registry_mutex.unlock(); }
void after_fork_in_child() {
    for (int fd : registry()) ::close(fd);
    registry().clear();
    generation.fetch_add(1, std::memory_order_acq_rel);
    registry_mutex.unlock();
    const int hooks = hook_count.load(std::memory_order_acquire);
    for (int i = 0; i < hooks; ++i) child_hooks[i]();
}

void install_fork_handlers() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

uint64_t fork_generation() { return generation.load(std::memory_order_acquire); }

void register_parent_only_fd(int fd) {
    if (fd < 0) return;
    install_fork_handlers();
    std::lock_guard lock(registry_mutex);
    registry().insert(fd);
}

void forget_parent_only_fd(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(registry_mutex);
    registry().erase(fd);
}

void on_fork_child(void (*hook)()) {
    install_fork_handlers();
    std::lock_guard lock(registry_mutex);  // hooks are added rarely; this orders them with forks
    const int index = hook_count.load(std::memory_order_relaxed);
    if (index >= kMaxHooks) std::abort();  // a programming error: raise kMaxHooks
    child_hooks[index] = hook;
    hook_count.store(index + 1, std::memory_order_release);
}

}  // namespace velquin
