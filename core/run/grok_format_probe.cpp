#include "core/run/grok_format_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace velquin {
namespace {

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

// The file that starting `executable` would run: the first executable regular file among
// the candidates the spawn itself tries.
std::optional<ProgramFile> find_program(const std::string& executable,
                                        const EnvironmentEntries& child_env) {
    for (const std::string& candidate : exec_candidates(executable, child_env)) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::access(candidate.c_str(), X_OK) != 0) {
            continue;
        }
        return ProgramFile{candidate, int64_t{info.st_mtim.tv_sec} * 1'000'000'000 +
                                          info.st_mtim.tv_nsec};
    }
    return std::nullopt;
}

// The run's environment with the program's updater and telemetry off: asking for help
// must not reach out anywhere.
EnvironmentEntries answer_environment(const EnvironmentEntries& child_env) {
    return layer_environment(child_env, {{"GROK_DISABLE_AUTOUPDATER", "1"},
                                         {"GROK_TELEMETRY_ENABLED", "0"}});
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
                                     const EnvironmentEntries& child_env) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    args.insert(args.begin(), path);
    std::vector<char*> argv = c_strings(args);
    EnvironmentEntries environment = answer_environment(child_env);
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

RunError neither_format(const ProgramFile& program, const EnvironmentEntries& child_env) {
    const std::string version =
        first_line(answer_of(program.path, {"--version"}, child_env).value_or(""));
    return RunError::process(
        "the grok program " + program.path + " (" + version + ") offers neither --output-format " +
        grok_output_format_text(GrokOutputFormat::StreamingMessagesJson) + " nor " +
        grok_output_format_text(GrokOutputFormat::StreamingJson) +
        "; supported are Grok CLI builds that list one of them in --help");
}

std::mutex cache_mutex;
std::map<ProgramFile, GrokOutputFormat> cache;

}  // namespace

Result<GrokOutputFormat> grok_output_format_for(const std::string& executable,
                                                const EnvironmentEntries& child_env) {
    const std::optional<ProgramFile> program = find_program(executable, child_env);
    if (!program) return GrokOutputFormat::StreamingJson;
    {
        std::lock_guard lock(cache_mutex);
        if (auto known = cache.find(*program); known != cache.end()) return known->second;
    }
    // Asked without the lock: two first runs may both ask, and agree.
    const std::optional<std::string> help =
        answer_of(program->path, {"--no-auto-update", "--help"}, child_env);
    if (!help) return GrokOutputFormat::StreamingJson;
    const std::optional<GrokOutputFormat> format = output_format_in_help(*help);
    if (!format) return neither_format(*program, child_env);
    std::lock_guard lock(cache_mutex);
    cache.insert_or_assign(*program, *format);
    return *format;
}

}  // namespace velquin
