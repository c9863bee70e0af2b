// The one process-wide asynchronous runtime: an io_context run by one worker thread per
// processor. Created on first use (exactly once, even when threads race) and deliberately
// never destroyed, so that process exit with runs in flight neither blocks nor aborts. A
// forked child gets a fresh one on first use (see fork_safety.h).
// Its worker threads live as long as the process, which is also why children are spawned
// from them: a child's parent-death signal fires when the spawning thread ends.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/runtime/in_optional.h"

namespace velquin {

asio::io_context& runtime_context();
asio::any_io_executor runtime_executor();
// Number of worker threads of the runtime (one per processor).
unsigned runtime_thread_count();

// Runs `task` on the runtime and blocks the calling thread until it completes; what the
// task throws is rethrown here. For callers outside the runtime (Python threads with the
// interpreter lock released); never call it from a runtime worker thread.
template <class T>
T block_on(asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime_executor(), in_optional(std::move(task)), asio::use_future);
    return std::move(*future.get());
}

}  // namespace velquin
