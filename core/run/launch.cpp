#include "core/run/launch.h"

#include <atomic>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "core/cli/builders.h"
#include "core/errors/fault_injection.h"
#include "core/process/spawn_error.h"
#include "core/process/supervised_child.h"
#include "core/run/grok_format_probe.h"
#include "core/run/run_driver.h"
#include "core/runtime/runtime.h"

namespace velquin {

namespace {

std::atomic<uint64_t> next_run_sequence{0};

// The variables a run lays over the inherited environment: the runner's first, then the
// request's, so that a later pair for the same name wins.
EnvPairs run_env_pairs(const RunnerOptions& options, const RunRequest& request) {
    EnvPairs pairs = options.env;
    pairs.insert(pairs.end(), request.env.begin(), request.env.end());
    return pairs;
}

SpawnOptions spawn_options_for(const RunnerOptions& options, const RunRequest& request,
                               AgentInvocation& invocation, EnvironmentSnapshot inherited_env) {
    SpawnOptions spawn;
    spawn.program = options.executable;
    spawn.args = std::move(invocation.args);
    spawn.working_dir = invocation.working_dir;
    spawn.env = run_env_pairs(options, request);
    spawn.inherited_env = std::move(inherited_env);
    spawn.stop_signal = invocation.stop_signal;
    spawn.stop_leftovers = options.stop_leftovers;
    return spawn;
}

}  // namespace

size_t unread_event_bytes(const EventPtr& event) {
    return event->text(EventField::Raw).bytes.size() + sizeof(Event);
}

std::string next_run_id() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const uint64_t sequence = next_run_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    return "run-" + std::to_string(nanos > 0 ? nanos : 0) + "-" + std::to_string(sequence);
}

Result<SpawnedAgent> spawn_agent(const RunnerOptions& options, const RunRequest& request,
                                 EnvironmentSnapshot inherited_env, const InvocationBuilder& build) {
    fault_point("launch");
    if (!inherited_env) inherited_env = snapshot_environment();
    const EnvPairs env_pairs = run_env_pairs(options, request);
    // The prompt and schema files go where the agent's own TMPDIR points: the run's
    // variables over the snapshot, as the agent will have them. A TMPDIR given for the run
    // is where its caller wants the agent's temporary files (a scratch directory that a
    // sandbox lets the agent read, say), and the agent must be able to read these.
    const std::optional<std::string> tmpdir =
        find_layered_variable(*inherited_env, env_pairs, "TMPDIR");
    auto built = build(tmpdir, *inherited_env, env_pairs);
    if (!built) return std::move(built).error();
    AgentInvocation invocation = std::move(built).value();

    // One strand per run: its tasks never run at the same time, so the run's own state
    // needs no lock.
    asio::any_io_executor strand = asio::make_strand(runtime_executor());
    fault_point("spawn");
    const SpawnOptions spawn_options =
        spawn_options_for(options, request, invocation, std::move(inherited_env));
    std::vector<std::string> argv{spawn_options.program};
    argv.insert(argv.end(), spawn_options.args.begin(), spawn_options.args.end());
    auto started = SupervisedChild::start(strand, spawn_options, options.stderr_limit);
    if (!started) {
        // The invocation's files go too.
        return spawn_error(spawn_options, started.error());
    }

    auto shared = std::make_shared<RunShared>(strand);
    shared->pid = started->pid();
    shared->argv = std::move(argv);
    shared->streamed = request.delivery.stream;
    shared->events_alone = !request.delivery.keep;
    if (options.max_buffered_bytes != 0) {
        shared->events.bound_bytes(options.max_buffered_bytes, &unread_event_bytes);
    }
    return SpawnedAgent{std::move(started).value(), std::move(invocation), next_run_id(), strand,
                        std::move(shared)};
}

asio::awaitable<Result<SessionPtr>> launch_agent(std::shared_ptr<const RunnerOptions> options,
                                                 RunRequest request, EnvironmentSnapshot inherited_env) {
    auto spawned = spawn_agent(*options, request, std::move(inherited_env),
                               [&](const std::optional<std::string>& tmpdir, const EnvironmentEntries& inherited,
                                   const EnvPairs& run_pairs) {
                                   return build_invocation(*options, request, tmpdir, [&] {
                                       return grok_output_format_for(
                                           options->executable, layer_environment(inherited, run_pairs));
                                   });
                               });
    if (!spawned) co_return std::move(spawned).error();
    SpawnedAgent& agent = *spawned;
    agent.child.feed_stdin(std::move(agent.invocation.stdin_text));

    std::shared_ptr<RunShared> shared = agent.shared;
    std::string run_id = agent.run_id;
    RunDriverInputs inputs{
        std::move(agent.child),
        options->agent,
        run_id,
        std::move(agent.invocation.temp_files),
        shared,
        options->scan_max_bytes,
        request.delivery.keep,
    };
    asio::co_spawn(agent.strand, drive_run(std::move(inputs)), [shared, run_id](std::exception_ptr error) {
        if (error) publish_internal_error(*shared, run_id, error);
    });

    co_return std::make_shared<Session>(std::move(run_id), std::move(shared));
}

namespace {

// The failure is turned into a value on the runtime's side, so that no exception crosses
// to the waiting thread.
asio::awaitable<Result<SessionPtr>> launch_catching(std::shared_ptr<const RunnerOptions> options,
                                                    RunRequest request, EnvironmentSnapshot inherited_env) {
    try {
        co_return co_await launch_agent(std::move(options), std::move(request), std::move(inherited_env));
    } catch (...) {
        co_return RunError::internal(std::current_exception());
    }
}

using LaunchDone = std::shared_ptr<std::function<void(Result<SessionPtr>)>>;

asio::awaitable<void> launch_and_deliver(std::shared_ptr<const RunnerOptions> options, RunRequest request,
                                         EnvironmentSnapshot inherited_env, LaunchDone done) {
    Result<SessionPtr> launched =
        co_await launch_catching(std::move(options), std::move(request), std::move(inherited_env));
    (*done)(std::move(launched));
}

}  // namespace

void start_run_then(std::shared_ptr<const RunnerOptions> options, RunRequest request,
                    EnvironmentSnapshot inherited_env, std::function<void(Result<SessionPtr>)> done) {
    if (!inherited_env) inherited_env = snapshot_environment();
    auto shared_done = std::make_shared<std::function<void(Result<SessionPtr>)>>(std::move(done));
    // launch_catching turns every failure into a value, so the handler sees an exception
    // only if the coroutine could not even start; `done` is then told so.
    asio::co_spawn(runtime_executor(),
                   launch_and_deliver(std::move(options), std::move(request), std::move(inherited_env), shared_done),
                   [shared_done](std::exception_ptr error) {
                       if (error) (*shared_done)(RunError::internal(error));
                   });
}

Result<SessionPtr> start_run(std::shared_ptr<const RunnerOptions> options, RunRequest request,
                             EnvironmentSnapshot inherited_env) {
    if (!inherited_env) inherited_env = snapshot_environment();
    return block_on(launch_catching(std::move(options), std::move(request), std::move(inherited_env)));
}

}  // namespace velquin
