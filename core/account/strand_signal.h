// StrandSignal: "that task has ended", awaited by another task on the same strand, with
// or without a time limit. Both tasks must run on one strand: the signal holds no lock.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace velquin {

class StrandSignal {
public:
    explicit StrandSignal(const asio::any_io_executor& strand)
        : strand_(strand), wakeup_(strand, asio::steady_timer::time_point::max()) {}

    void set() {
        set_ = true;
        wakeup_.cancel();  // completes a pending wait; a later wait sees set_ first
    }
    bool is_set() const { return set_; }

    asio::awaitable<void> wait() {
        while (!set_) co_await wakeup_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

    // True when the signal was set within `limit`.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
        using namespace asio::experimental::awaitable_operators;
        if (set_) co_return true;
        asio::steady_timer limit_timer(strand_, limit);
        // One wake-up wait, not wait(): when the limit wins, the cancelled wake-up must end
        // instead of looping.
        co_await (wakeup_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                  limit_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        co_return set_;
    }

private:
    asio::any_io_executor strand_;
    asio::steady_timer wakeup_;
    bool set_ = false;
};

}  // namespace velquin
