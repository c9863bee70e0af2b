// The one process-wide asynchronous runtime: an io_context run by one worker thread per
// processor. Created on first use (exactly once, even when threads race) and deliberately
// never destroyed, so that process exit with runs in flight neither blocks nor aborts. A
// forked child gets a fresh one on first use (see fork_safety.h).
// Its worker threads live as long as the process, which is also why children are spawned
// from them: a child's parent-death signal fires when the spawning thread ends.
#pragma once

#include <exception>
#include <future>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace velquin {

asio::io_context& runtime_context();
asio::any_io_executor runtime_executor();
// Number of worker threads of the runtime (one per processor).
unsigned runtime_thread_count();

namespace detail {
template <class T>
asio::awaitable<void> fulfil(std::promise<T>& promise, asio::awaitable<T> task) {
    try {
        promise.set_value(co_await std::move(task));
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}
}  // namespace detail

// Runs `task` on the runtime and blocks the calling thread until it completes; what the
// task throws is rethrown here. For callers outside the runtime (Python threads with the
// interpreter lock released); never call it from a runtime worker thread.
//
// Not asio::use_future: its completion is handed to Asio's system executor, whose own
// thread pool is started on first use (threads beyond the runtime's workers) and does
// not exist in a forked child, where every block_on would then wait for ever.
template <class T>
T block_on(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(runtime_executor(), detail::fulfil(promise, std::move(task)), asio::detached);
    return future.get();
}

}  // namespace velquin
