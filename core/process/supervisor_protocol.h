// What passes between a run and its supervisor (core/supervisor): the supervisor's
// command line, and its report of the start.
//
// Every agent runs under a small program of ours, the supervisor, which is a child
// subreaper: whatever the agent starts, even in a session of its own or through a double
// fork, stays in the supervisor's subtree, and the supervisor ends that subtree when the
// run ends abnormally. It learns of our death through its lifeline, a socket pair of
// which we hold the only other end (close-on-exec, closed in a forked child of ours), so
// end of file on it means our process is gone, however it died.
//
// A run gets its supervisor one of two ways. Normally one of the supervisor server's pool
// takes it (one server per process of ours, started at the first run; see
// supervisor_server.h): starting a program costs a run about as much as the agent's own
// start, and even a fork and an exit per run are a measurable part of a short run. A
// request the server cannot take (larger than a socket message) starts the supervisor
// program directly, with its command on its command line.
//
// We ask a supervisor to stop its run with a byte on the lifeline, never a signal: a
// pooled supervisor goes on to other runs, which a late signal could reach. It writes the
// run's end on the lifeline (SupervisorExit) and, if pooled, waits for us to close our end
// before it takes another run, so that until then whatever we do to it concerns our run.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/inherited_attributes.h"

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
    // Forked by the server: its pidfd and pid go to us over the lifeline first thing,
    // because we are not its parent (see SupervisorIdentity).
    bool forked_by_server = false;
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
// SetupFailed is a failure to prepare the agent's start (its working directory, its
// standard streams), which is the run's fault and not the supervisor's.
enum class ExecReportKind : int { SupervisorFailed = 0, AgentFailed = 1, AgentStarted = 2, SetupFailed = 3 };
struct ExecReport {
    ExecReportKind kind;
    int value;  // errno for a failure, the pid for AgentStarted
};

// A null-terminated array of pointers into `strings`, for exec and environ.
std::vector<char*> pointers_to(std::vector<std::string>& strings);

// Writes one ExecReport record (far below PIPE_BUF, so never interleaved); a failure to
// write is ignored, as nobody is left to tell.
void write_exec_report(int fd, ExecReportKind kind, int value);

// What a supervisor forked by the server sends on the lifeline before it starts the
// agent, with its own pidfd attached (SCM_RIGHTS): we are not its parent, so this is how
// we learn which process to watch and signal, without the race of opening a pid that may
// have ended and been reused meanwhile.
struct SupervisorIdentity {
    int pid;
};

// A supervisor's report of its run's end: the agent's wait status, written on the
// lifeline, from which a run whose supervisor is not our child learns how the agent ended.
struct SupervisorExit {
    int wait_status;
};

// A request to the supervisor server: one socket message with the supervisor's command,
// the agent's environment, working directory and other inherited attributes, and six
// descriptors attached in the order of ServerRequestFd. The working directory is
// resolved as a child of ours would resolve it: from our current directory, which comes
// as a descriptor (kRequestDirectory).
enum ServerRequestFd { kRequestStdin, kRequestStdout, kRequestStderr, kRequestReport, kRequestLifeline,
                       kRequestDirectory, kRequestFdCount };
struct ServerRequest {
    SupervisorCommand command;  // its lifeline_fd and exec_report_fd are set on arrival
    std::vector<std::string> environment;  // "NAME=value"
    std::optional<std::string> working_dir;
    InheritedAttributes attributes;
};
// The largest request the server takes (a socket message must fit the send buffer).
inline constexpr size_t kMaxServerRequest = 160 * 1024;
std::string encode_server_request(const ServerRequest& request);
std::optional<ServerRequest> decode_server_request(std::string_view message);

}  // namespace velquin
