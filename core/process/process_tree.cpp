#include "core/process/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/runtime/fork_safety.h"

namespace velquin {

namespace {

struct ProcStat {
    pid_t parent;
    unsigned long long start_time;  // clock ticks after boot: tells a recycled pid apart
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses and so is skipped up to its last ')'.
std::optional<ProcStat> read_proc_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buffer[n] = '\0';
    const char* after_name = std::strrchr(buffer, ')');
    if (after_name == nullptr) return std::nullopt;
    // state(3) ppid(4) ... starttime(22): fields counted from 1, the name being field 2.
    char state = 0;
    int parent = 0;
    unsigned long long start_time = 0;
    const int read = std::sscanf(after_name + 1,
                                 " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                                 "%*d %*d %llu",
                                 &state, &parent, &start_time);
    if (read != 3) return std::nullopt;
    return ProcStat{parent, start_time};
}

// Every live process's parent and start time, read once.
std::unordered_map<pid_t, ProcStat> read_process_table() {
    std::unordered_map<pid_t, ProcStat> table;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return table;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        if (auto stat = read_proc_stat(static_cast<pid_t>(pid))) table.emplace(static_cast<pid_t>(pid), *stat);
    }
    ::closedir(proc);
    return table;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

bool process_exited(int pidfd) {
    pollfd watch{pidfd, POLLIN, 0};
    return ::poll(&watch, 1, 0) != 0;  // readable once ended; an error counts as ended
}

ProcessTree::~ProcessTree() {
    for (const Member& member : members_) {
        forget_parent_only_fd(member.pidfd);
        ::close(member.pidfd);
    }
}

bool ProcessTree::holds(pid_t pid) const {
    for (const Member& member : members_) {
        if (member.pid == pid) return true;
    }
    return false;
}

void ProcessTree::add(pid_t pid, unsigned long long start_time) {
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) return;  // already gone
    // The pid may have been recycled between reading the table and opening the
    // descriptor; the start time tells.
    auto now = read_proc_stat(pid);
    if (!now || now->start_time != start_time) {
        ::close(pidfd);
        return;
    }
    register_parent_only_fd(pidfd);
    members_.push_back(Member{pid, pidfd});
}

void ProcessTree::add_descendants_of(pid_t root) {
    const auto table = read_process_table();
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, stat] : table) children[stat.parent].push_back(pid);

    std::vector<pid_t> pending{root};
    for (const Member& member : members_) pending.push_back(member.pid);
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        auto found = children.find(parent);
        if (found == children.end()) continue;
        for (pid_t child : found->second) {
            if (child == root || holds(child)) continue;
            add(child, table.at(child).start_time);
            pending.push_back(child);
        }
    }
}

void ProcessTree::signal_all(int signal) const {
    for (const Member& member : members_) {
        ::syscall(SYS_pidfd_send_signal, member.pidfd, signal, nullptr, 0);
    }
}

bool ProcessTree::all_exited() const {
    for (const Member& member : members_) {
        if (!process_exited(member.pidfd)) return false;
    }
    return true;
}

std::vector<pid_t> ProcessTree::pids() const {
    std::vector<pid_t> pids;
    for (const Member& member : members_) pids.push_back(member.pid);
    return pids;
}

}  // namespace velquin
