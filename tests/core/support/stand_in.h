// Test support: temporary directories, generated stand-in agent scripts and process
// bookkeeping (descriptor, thread and zombie counts).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velquin::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velquin-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

    // Writes an executable script and returns its path.
    std::string script(const std::string& name, const std::string& body) const {
        return write_executable(path_ / name, body);
    }

    static std::string write_executable(const std::filesystem::path& file, const std::string& body) {
        std::ofstream(file) << body;
        ::chmod(file.c_str(), 0755);
        return file.string();
    }

private:
    std::filesystem::path path_;
};

inline size_t count_entries(const char* dir) {
    size_t count = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(d);
    }
    return count;
}

inline size_t open_descriptor_count() { return count_entries("/proc/self/fd") - 1; }
inline size_t thread_count() { return count_entries("/proc/self/task"); }

// The content of a /proc file, or "" when the process went away meanwhile.
inline std::string read_proc_file(const std::string& path) {
    std::string content;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return content;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    std::fclose(file);
    return content;
}

// Children of this process that have exited but were not reaped.
inline size_t zombie_children() {
    size_t zombies = 0;
    const std::string self = std::to_string(::getpid());
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* entry = ::readdir(d)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string content = read_proc_file(std::string("/proc/") + entry->d_name + "/stat");
        const auto close = content.rfind(')');
        if (close == std::string::npos || close + 4 > content.size()) continue;
        const char state = content[close + 2];
        std::string rest = content.substr(close + 4);
        const std::string ppid = rest.substr(0, rest.find(' '));
        if (state == 'Z' && ppid == self) ++zombies;
    }
    ::closedir(d);
    return zombies;
}

// The parent of a live process, or -1.
inline pid_t parent_of(pid_t pid) {
    const std::string content = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = content.rfind(')');
    if (close == std::string::npos || close + 4 > content.size()) return -1;
    return std::atoi(content.c_str() + close + 4);
}

// Live children of this process with `argument` among their arguments.
inline std::vector<pid_t> children_with_argument(const std::string& argument, pid_t parent = ::getpid()) {
    std::vector<pid_t> found;
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (dirent* entry = ::readdir(d)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const pid_t pid = std::atoi(entry->d_name);
        if (parent_of(pid) != parent) continue;
        const std::string command = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (command.find(std::string(1, '\0') + argument + std::string(1, '\0')) != std::string::npos) {
            found.push_back(pid);
        }
    }
    ::closedir(d);
    return found;
}

inline bool process_exists(pid_t pid) {
    const std::string content = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = content.rfind(')');
    return close != std::string::npos && content[close + 2] != 'Z';
}

// Waits for `condition`, for at most `limit` (a hang catcher, not a timing check).
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace velquin::testing
