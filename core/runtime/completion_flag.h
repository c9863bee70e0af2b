// CompletionFlag: "this task has ended", awaitable by any number of tasks, optionally
// with a time limit. Setting it closes a channel: every pending and later receive then
// completes at once, which makes it a broadcast that any thread may send.
#pragma once

#include <atomic>
#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "core/runtime/awaitable_io.h"

namespace velquin {

class CompletionFlag {
public:
    explicit CompletionFlag(const asio::any_io_executor& executor) : signal_(executor) {}

    void set() {
        done_.store(true, std::memory_order_release);
        signal_.close();
    }
    bool is_set() const { return done_.load(std::memory_order_acquire); }

    asio::awaitable<void> wait() {
        if (is_set()) co_return;
        co_await signal_.async_receive();
    }

    // True when the flag was set within `limit`.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
        using namespace asio::experimental::awaitable_operators;
        if (is_set()) co_return true;
        AwaitableTimer timer(co_await asio::this_coro::executor, limit);
        co_await (signal_.async_receive() || timer.async_wait());
        co_return is_set();
    }

private:
    std::atomic<bool> done_{false};
    AwaitableChannel<void(asio::error_code, int)> signal_;
};

}  // namespace velquin
