// _PendingStart: a launch that completes on the runtime while the caller goes on, for
// velquin.aio. An event loop must not block for the spawn (fork and exec of the agent,
// about a millisecond, more on a busy machine), so the launch signals a readiness watch
// when it is done and the loop takes the Session then.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <pybind11/pybind11.h>

#include "core/errors/result.h"
#include "core/process/environment.h"
#include "core/request/run_request.h"
#include "core/request/runner_options.h"
#include "core/run/session.h"
#include "core/runtime/readiness_notifier.h"
#include "python/src/session_bindings.h"

namespace velquin::python {

class PyPendingStart {
public:
    // A request that failed conversion: finished from the start.
    static std::unique_ptr<PyPendingStart> failed(RunError error);
    static std::unique_ptr<PyPendingStart> launch(std::shared_ptr<const RunnerOptions> options,
                                                  RunRequest request, EnvironmentSnapshot inherited_env);

    // Signals `watch` when the launch is done (at once if it is).
    void watch(ReadinessWatchPtr watch);
    // The session once the launch is done, the first time only; nullptr before.
    std::unique_ptr<PySession> take();

private:
    // Shared with the launch's completion, which may outlive the Python object. A session
    // that was launched but never taken is cancelled when the state goes: nobody could
    // ever stop it otherwise.
    struct State {
        ~State();
        std::mutex mutex;
        std::optional<Result<SessionPtr>> result;
        ReadinessWatchPtr watch;
        bool taken = false;
    };

    explicit PyPendingStart(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static void deliver(State& state, Result<SessionPtr> result);

    std::shared_ptr<State> state_;
};

}  // namespace velquin::python
