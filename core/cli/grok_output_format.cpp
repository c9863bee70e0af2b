#include "core/cli/grok_output_format.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

extern char** environ;

namespace velquin {
namespace {

constexpr std::string_view kMessagesName = "streaming-messages-json";
constexpr std::string_view kStreamingName = "streaming-json";
// Enough for any help text; a program printing more is not one we drive.
constexpr size_t kMaxAnswer = 256 * 1024;
// --help answers at once; this only keeps a hung program from holding the run forever.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);

// The program as a file: where it is and when it was last written.
struct ProgramFile {
    std::string path;
    int64_t modified_ns = 0;
    auto operator<=>(const ProgramFile&) const = default;
};

std::string path_variable(const EnvPairs& env) {
    for (auto pair = env.rbegin(); pair != env.rend(); ++pair) {
        if (pair->first == "PATH") return pair->second;
    }
    const char* inherited = std::getenv("PATH");
    return inherited ? inherited : "";
}

bool is_executable_file(const std::string& path, struct stat& info) {
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The file that starting `executable` would run, as execvp finds it.
std::optional<ProgramFile> find_program(const std::string& executable, const EnvPairs& env) {
    struct stat info {};
    std::vector<std::string> candidates;
    if (executable.find('/') != std::string::npos) {
        candidates.push_back(executable);
    } else {
        const std::string path = path_variable(env);
        size_t start = 0;
        for (;;) {
            const size_t end = path.find(':', start);
            std::string dir = path.substr(start, end - start);
            candidates.push_back((dir.empty() ? std::string(".") : dir) + '/' + executable);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (const std::string& candidate : candidates) {
        if (!is_executable_file(candidate, info)) continue;
        return ProgramFile{candidate, int64_t{info.st_mtim.tv_sec} * 1'000'000'000 +
                                          info.st_mtim.tv_nsec};
    }
    return std::nullopt;
}

// This process's environment with the run's pairs over it, and the program's updater and
// telemetry off: asking for help must not reach out anywhere.
std::vector<std::string> answer_environment(const EnvPairs& env) {
    std::map<std::string, std::string> merged;
    std::vector<std::string> order;
    auto set = [&](const std::string& name, const std::string& value) {
        if (merged.insert_or_assign(name, value).second) order.push_back(name);
    };
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        set(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    for (const auto& [name, value] : env) set(name, value);
    set("GROK_DISABLE_AUTOUPDATER", "1");
    set("GROK_TELEMETRY_ENABLED", "0");
    std::vector<std::string> entries;
    for (const std::string& name : order) entries.push_back(name + '=' + merged[name]);
    return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads until end of output, the size cap or the deadline; false on the deadline.
bool read_answer(int fd, std::string& answer) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    char buffer[4096];
    while (answer.size() < kMaxAnswer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        answer.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// The program's standard output and error together, or nullopt when it cannot be
// started. A program still running after its answer (or its time) is killed: it is ours.
std::optional<std::string> answer_of(const std::string& path, std::vector<std::string> args,
                                     const EnvPairs& env) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    args.insert(args.begin(), path);
    std::vector<char*> argv = c_strings(args);
    std::vector<std::string> environment = answer_environment(env);
    std::vector<char*> envp = c_strings(environment);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    std::string answer;
    if (!read_answer(pipe_fds[0], answer)) ::kill(pid, SIGKILL);
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return answer;
}

std::string first_line(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return "unknown version";
    text.remove_prefix(start);
    return std::string(text.substr(0, text.find_first_of("\r\n")));
}

RunError neither_format(const ProgramFile& program, const EnvPairs& env) {
    const std::string version =
        first_line(answer_of(program.path, {"--version"}, env).value_or(""));
    return RunError::process("the grok program " + program.path + " (" + version +
                             ") offers neither --output-format " + std::string(kMessagesName) +
                             " nor " + std::string(kStreamingName) +
                             "; supported are Grok CLI builds that list one of them in --help");
}

std::mutex cache_mutex;
std::map<ProgramFile, GrokOutputFormat> cache;

}  // namespace

const char* grok_output_format_text(GrokOutputFormat format) {
    return format == GrokOutputFormat::StreamingMessagesJson ? kMessagesName.data()
                                                             : kStreamingName.data();
}

std::optional<GrokOutputFormat> output_format_in_help(std::string_view help) {
    // Checked first: "streaming-json" is not a part of it, but a help text naming both
    // is a build that still prints message-shaped lines.
    if (help.find(kMessagesName) != std::string_view::npos) {
        return GrokOutputFormat::StreamingMessagesJson;
    }
    if (help.find(kStreamingName) != std::string_view::npos) return GrokOutputFormat::StreamingJson;
    return std::nullopt;
}

Result<GrokOutputFormat> grok_output_format_for(const std::string& executable,
                                                const EnvPairs& env) {
    const std::optional<ProgramFile> program = find_program(executable, env);
    if (!program) return GrokOutputFormat::StreamingJson;
    {
        std::lock_guard lock(cache_mutex);
        if (auto known = cache.find(*program); known != cache.end()) return known->second;
    }
    // Asked without the lock: two first runs may both ask, and agree.
    const std::optional<std::string> help = answer_of(program->path, {"--no-auto-update", "--help"}, env);
    if (!help) return GrokOutputFormat::StreamingJson;
    const std::optional<GrokOutputFormat> format = output_format_in_help(*help);
    if (!format) return neither_format(*program, env);
    std::lock_guard lock(cache_mutex);
    cache.insert_or_assign(*program, *format);
    return *format;
}

}  // namespace velquin
