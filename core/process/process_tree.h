// ProcessTree: an agent and every process it started, held by process descriptors so
// that each can be signalled without ever hitting a recycled pid.
//
// Why a walk of /proc and not a process group: agents put work in sessions of their own
// (Claude Code runs each shell command with setsid; the npm `codex` launcher starts the
// native program, which starts sandboxed commands), so a group signal misses exactly the
// processes that do the work. The tree is walked before anything is signalled, because a
// process whose parent dies is handed to init and can no longer be found from the agent.
#pragma once

#include <sys/types.h>

#include <vector>

namespace velquin {

class ProcessTree {
public:
    ProcessTree() = default;
    ~ProcessTree();
    ProcessTree(ProcessTree&& other) noexcept : members_(std::move(other.members_)) {}
    ProcessTree& operator=(ProcessTree&&) = delete;
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    // Adds the live descendants of `root` (not `root` itself) and of every member already
    // held, so that a second call also finds what the first members started since.
    void add_descendants_of(pid_t root);

    // Sends `signal` to every member still alive.
    void signal_all(int signal) const;
    // True when no member is alive any more.
    bool all_exited() const;
    size_t size() const { return members_.size(); }
    std::vector<pid_t> pids() const;

private:
    struct Member {
        pid_t pid;
        int pidfd;
    };
    bool holds(pid_t pid) const;
    void add(pid_t pid, unsigned long long start_time);

    std::vector<Member> members_;
};

// Whether the process behind a process descriptor has ended (it may still await its reap).
bool process_exited(int pidfd);

}  // namespace velquin
