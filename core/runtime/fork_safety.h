// What a fork of our process must not carry over. A child made with fork() (os.fork, a
// multiprocessing pool with the fork start method) has only the thread that forked: the
// runtime's workers, and every run they were driving, do not exist there. So the child
// starts a fresh runtime on first use, and closes the descriptors of the parent's runs
// that it inherited: above all the write end of an agent's standard input, which would
// otherwise keep that agent waiting for end of input until the forked child exits.
#pragma once

#include <atomic>
#include <cstdint>

namespace velquin {

// Counts forks survived in this process: 0 in the original process, one more in each
// forked child. Objects of the runtime remember the generation they were made in; one
// from an earlier generation belongs to the parent and must not be used or signalled.
uint64_t fork_generation();

// Descriptors that a forked child closes at once. Register a descriptor right after
// creating it and forget it right before closing it (forgetting after closing could let
// a forked child close an unrelated descriptor that reused the number).
void register_parent_only_fd(int fd);
void forget_parent_only_fd(int fd);

// Adds a function that runs in a forked child, after the registered descriptors were
// closed: a process-wide object that worker threads may have held locked at the moment
// of the fork is replaced there by a fresh one (the old one is left untouched). At most
// eight hooks; each is added once, by the object it resets.
void on_fork_child(void (*hook)());

// The one T of this process, made at first use. A forked child gets a fresh one at the
// fork: the parent's belongs to the parent (its runs, its server), and a worker may have
// held its lock at that moment. Each instance is leaked: it is used until process exit.
template <typename T>
class PerProcess {
public:
    static T& get() {
        static const bool initialised = [] {
            instance_.store(new T());
            on_fork_child(renew);
            return true;
        }();
        (void)initialised;
        return *instance_.load();
    }

private:
    static void renew() { instance_.store(new T()); }
    static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace velquin
