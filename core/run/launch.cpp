#include "core/run/launch.h"

#include <atomic>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "core/cli/builders.h"
#include "core/process/child_process.h"
#include "core/process/tail_buffer.h"
#include "core/run/run_driver.h"
#include "core/runtime/runtime.h"

namespace velquin {

namespace {

std::atomic<uint64_t> next_run_sequence{0};

SpawnOptions spawn_options_for(const RunnerOptions& options, const RunRequest& request,
                               AgentInvocation& invocation) {
    SpawnOptions spawn;
    spawn.program = options.executable;
    spawn.args = std::move(invocation.args);
    spawn.working_dir = invocation.working_dir;
    // Runner values first, then request values: a later pair for the same name wins.
    spawn.env = options.env;
    spawn.env.insert(spawn.env.end(), request.env.begin(), request.env.end());
    return spawn;
}

}  // namespace

std::string next_run_id() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const uint64_t sequence = next_run_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    return "run-" + std::to_string(nanos > 0 ? nanos : 0) + "-" + std::to_string(sequence);
}

asio::awaitable<Result<SessionPtr>> launch_agent(std::shared_ptr<const RunnerOptions> options,
                                                 RunRequest request) {
    auto built = build_invocation(*options, request);
    if (!built) co_return std::move(built).error();
    AgentInvocation invocation = std::move(built).value();

    // One strand per run: its tasks never run at the same time, so the run's own state
    // needs no lock.
    asio::any_io_executor strand = asio::make_strand(runtime_executor());
    auto spawned = spawn_child(strand, spawn_options_for(*options, request, invocation));
    if (auto* error = std::get_if<std::error_code>(&spawned)) {
        co_return RunError::process(os_error_text(*error));  // the invocation's files go too
    }
    SpawnedChild& child = std::get<SpawnedChild>(spawned);

    asio::co_spawn(strand,
                   write_all_and_close(std::move(child.stdin_pipe), std::move(invocation.stdin_text)),
                   asio::detached);

    std::string run_id = next_run_id();
    auto shared = std::make_shared<RunShared>(strand);

    auto tail = std::make_shared<TailBuffer>(options->stderr_limit);
    auto stderr_done = std::make_shared<CompletionFlag>(strand);
    asio::co_spawn(strand, collect_stderr(std::move(child.stderr_pipe), tail),
                   [stderr_done](std::exception_ptr) { stderr_done->set(); });

    RunDriverInputs inputs{
        std::make_shared<asio::posix::stream_descriptor>(std::move(child.stdout_pipe)),
        std::move(child.child),
        options->agent,
        run_id,
        std::move(invocation.temp_files),
        std::move(tail),
        std::move(stderr_done),
        shared,
        options->scan_max_bytes,
    };
    asio::co_spawn(strand, drive_run(std::move(inputs)), asio::detached);

    co_return std::make_shared<Session>(std::move(run_id), std::move(shared));
}

Result<SessionPtr> start_run(std::shared_ptr<const RunnerOptions> options, RunRequest request) {
    return block_on(launch_agent(std::move(options), std::move(request)));
}

}  // namespace velquin
