// What passes between a run and its supervisor (core/supervisor): the supervisor's
// command line, and its report of the start.
//
// Every agent runs under a small program of ours, the supervisor, which is a child
// subreaper: whatever the agent starts, even in a session of its own or through a double
// fork, stays in the supervisor's subtree, and the supervisor ends that subtree when the
// run ends abnormally. It learns of our death through a lifeline pipe: we hold the only
// write end (close-on-exec, closed in a forked child of ours), so end of file on it
// means our process is gone, however it died.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velquin {

// The supervisor's own timing. Once the agent is gone (or the grace is over), the rest of
// its tree has what is left of the grace after SIGTERM, and at least kRestGrace (only that
// when the agent died by itself), before SIGKILL; SIGKILL is repeated for at most kKillWait for a process that cannot die
// at once (uninterruptible sleep) before the supervisor gives up on it.
inline constexpr std::chrono::milliseconds kRestGrace{500};
inline constexpr std::chrono::milliseconds kKillWait{1000};

struct SupervisorCommand {
    int lifeline_fd = -1;     // read end of the lifeline pipe
    int exec_report_fd = -1;  // where the start is reported (ExecReport)
    std::chrono::milliseconds grace{2000};  // for the agent to honour a stop, then its tree
    int stop_signal = SIGTERM;  // the request the agent honours promptly
    // Whether a run whose agent exited with 0 has its leftovers stopped too; otherwise
    // background work it deliberately started is left running.
    bool stop_leftovers = false;
    std::vector<std::string> candidates;  // the agent's paths to try, as execvp would
    std::vector<std::string> agent_argv;  // argv[0] first
};

// The supervisor's arguments (after its own name) for `command`.
std::vector<std::string> supervisor_arguments(const SupervisorCommand& command);
// Reads them back; nullopt when they are malformed (only a version mismatch between the
// module and the installed supervisor could cause that).
std::optional<SupervisorCommand> parse_supervisor_arguments(int argc, const char* const* argv);

// The records of the exec report pipe, which ends (end of file) once the agent runs or
// failed to: the supervisor reports the agent's pid, and a failed exec its errno.
enum class ExecReportKind : int { SupervisorFailed = 0, AgentFailed = 1, AgentStarted = 2 };
struct ExecReport {
    ExecReportKind kind;
    int value;  // errno for a failure, the pid for AgentStarted
};

}  // namespace velquin
