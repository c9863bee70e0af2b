// launch_agent: build the invocation, spawn the agent with three pipes, start its stdin
// writer, stderr collector and run driver, and hand back a Session.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/errors/result.h"
#include "core/request/run_request.h"
#include "core/request/runner_options.h"
#include "core/run/session.h"

namespace velquin {

// Runs on the runtime; returns as soon as the child runs and its tasks are started.
asio::awaitable<Result<SessionPtr>> launch_agent(std::shared_ptr<const RunnerOptions> options,
                                                 RunRequest request);

// launch_agent from a thread outside the runtime, blocking until the launch is done.
Result<SessionPtr> start_run(std::shared_ptr<const RunnerOptions> options, RunRequest request);

// "run-<wall-clock ns>-<process-wide sequence from 1>".
std::string next_run_id();

}  // namespace velquin
