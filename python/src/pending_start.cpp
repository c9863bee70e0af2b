/*
 * Hands a launch's result from the runtime to the Python caller through one shared State that is
 * guarded by its mutex. `launch` gives the completion callback its own reference to the State, and
 * `failed` fills the result at once. `deliver` and `watch` can come in either order: each writes
 * its half under the lock and checks the other's half, so the watch is signalled once both are
 * there. `take` gives the session out once, and the State's destructor cancels a successful launch
 * that was never taken.
 */
#include "python/src/pending_start.h"

#include <utility>

#include "core/run/launch.h"

namespace velquin::python {

PyPendingStart::State::~State() {
    // Runs when the last owner lets go, which is either the Python object or the completion
    // callback. Only a successful result that was never taken is cancelled: a failure has no
    // session, and a taken session now belongs to the PySession.
    if (!taken && result && result->ok()) result->value()->cancel();
}

std::unique_ptr<PyPendingStart> PyPendingStart::failed(RunError error) {
    auto state = std::make_shared<State>();
    state->result.emplace(std::move(error));
    // No lock is needed here: the State has not been shared yet, so a later `watch` finds the
    // result and signals at once.
    return std::unique_ptr<PyPendingStart>(new PyPendingStart(std::move(state)));
}

std::unique_ptr<PyPendingStart> PyPendingStart::launch(std::shared_ptr<const RunnerOptions> options,
                                                       RunRequest request, EnvironmentSnapshot inherited_env) {
    auto state = std::make_shared<State>();
    // The lambda holds its own shared_ptr, so the State outlives the Python object until the
    // result is delivered.
    start_run_then(std::move(options), std::move(request), std::move(inherited_env),
                   [state](Result<SessionPtr> result) { deliver(*state, std::move(result)); });
    return std::unique_ptr<PyPendingStart>(new PyPendingStart(std::move(state)));
}

void PyPendingStart::deliver(State& state, Result<SessionPtr> result) {
    ReadinessWatchPtr watch;
    {
        std::lock_guard lock(state.mutex);
        state.result.emplace(std::move(result));
        // The watch is copied under the lock but signalled after the lock is released, so the
        // signal never runs while the mutex is held.
        watch = state.watch;
    }
    if (watch) watch->signal();
}

void PyPendingStart::watch(ReadinessWatchPtr watch) {
    bool done = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->watch = watch;
        // If the result is already there, `deliver` found no watch (or an earlier one), so this
        // call must signal. If it is not there yet, `deliver` will see this watch and signal it. A
        // later call replaces the watch.
        done = state_->result.has_value();
    }
    if (done && watch) watch->signal();
}

std::unique_ptr<PySession> PyPendingStart::take() {
    std::lock_guard lock(state_->mutex);
    // Returns nullptr both before the result arrives and after the first take, so the caller
    // cannot tell those two cases apart.
    if (!state_->result || state_->taken) return nullptr;
    // Set on failure too, so the destructor never cancels anything after a take.
    state_->taken = true;
    Result<SessionPtr>& result = *state_->result;
    if (!result.ok()) return std::make_unique<PySession>(result.error());
    return std::make_unique<PySession>(result.value());
}

}  // namespace velquin::python
