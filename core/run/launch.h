// launch_agent: build the invocation, start the agent as a supervised child, feed it its
// input, start the run driver, and hand back a Session.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/cli/agent_invocation.h"
#include "core/errors/result.h"
#include "core/process/supervised_child.h"
#include "core/process/environment.h"
#include "core/request/run_request.h"
#include "core/request/runner_options.h"
#include "core/run/session.h"

namespace velquin {

// An agent just started under its supervisor, with what its driver needs.
struct SpawnedAgent {
    SupervisedChild child;
    AgentInvocation invocation;  // its arguments were spent on the start
    std::string run_id;
    asio::any_io_executor strand;  // the run's own: the child's tasks and the driver's
    std::shared_ptr<RunShared> shared;
};

// Builds the command line, given the TMPDIR the agent will have, the environment it
// inherits and the run's variables laid over it.
using InvocationBuilder = std::function<Result<AgentInvocation>(
    const std::optional<std::string>& tmpdir, const EnvironmentEntries& inherited, const EnvPairs& run_pairs)>;

// What every launch does before its driver starts: builds the invocation, spawns the
// agent on a strand of its own and makes the pieces its caller's handle shares.
Result<SpawnedAgent> spawn_agent(const RunnerOptions& options, const RunRequest& request,
                                 EnvironmentSnapshot inherited_env, const InvocationBuilder& build);

// Runs on the runtime; returns as soon as the child runs and its tasks are started. The
// agent inherits `inherited_env` (see environment.h for why it is a snapshot).
asio::awaitable<Result<SessionPtr>> launch_agent(std::shared_ptr<const RunnerOptions> options,
                                                 RunRequest request, EnvironmentSnapshot inherited_env);

// launch_agent from a thread outside the runtime, blocking until the launch is done. The
// environment is taken from this thread when no snapshot is given.
Result<SessionPtr> start_run(std::shared_ptr<const RunnerOptions> options, RunRequest request,
                             EnvironmentSnapshot inherited_env = nullptr);

// launch_agent from a thread outside the runtime, without waiting: `done` is called once,
// on a runtime thread, with the session or the launch error. For event loops, which must
// not block while a child is spawned. `done` must not throw.
void start_run_then(std::shared_ptr<const RunnerOptions> options, RunRequest request,
                    EnvironmentSnapshot inherited_env, std::function<void(Result<SessionPtr>)> done);

// What an unread event holds, for a bound on them (RunnerOptions::max_buffered_bytes):
// its line and its record (the texts the decoder copied besides are few and small).
size_t unread_event_bytes(const EventPtr& event);

// "run-<wall-clock ns>-<process-wide sequence from 1>".
std::string next_run_id();

}  // namespace velquin
