// StreamQueue<T>: the first-in-first-out event stream between a run (or a group) and its
// consumer. Producers never wait: the queue is unbounded, so a slow consumer costs memory
// instead of stalling an agent. Consumers either block a thread (Python callers, with the
// interpreter lock released) or await on the runtime (group members).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/runtime/awaitable_io.h"
#include "core/runtime/readiness_notifier.h"

namespace velquin {

template <class T>
class StreamQueue {
public:
    explicit StreamQueue(const asio::any_io_executor& executor) : doorbell_(executor, 1) {}

    // Appends an item; false (the item is dropped) once the consumer is gone or the stream
    // was finished.
    bool push(T item) {
        Wake wake;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_ || finished_) return false;
            items_.push_back(std::move(item));
            wake = take_waiters_locked();
        }
        notify(wake);
        return true;
    }

    // Appends every item of `batch` (emptied) with one lock and one wake-up; false (the
    // items are dropped) once the consumer is gone or the stream was finished.
    bool push_all(std::vector<T>& batch) {
        if (batch.empty()) return true;
        Wake wake;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_ || finished_) {
                batch.clear();
                return false;
            }
            for (auto& item : batch) items_.push_back(std::move(item));
            wake = take_waiters_locked();
        }
        batch.clear();
        notify(wake);
        return true;
    }

    // No more items: consumers drain what is buffered and then see the end.
    void finish() { finish_keeping(SIZE_MAX); }

    // Ends the stream at once, keeping only the first `keep` buffered items (what a
    // bounded channel of that capacity would have held); the rest are dropped.
    void finish_keeping(size_t keep) {
        Wake wake;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            if (items_.size() > keep) items_.resize(keep);
            wake = take_waiters_locked();
        }
        notify(wake);
    }

    // The consumer is gone: drop what is buffered and refuse further items.
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        items_.clear();
    }

    // Signals `watch` whenever items arrive or the stream ends (at once if either is
    // already so). One watch at a time; a new one replaces the old.
    void watch(ReadinessWatchPtr watch) {
        bool ready = false;
        {
            std::lock_guard lock(mutex_);
            watch_ = watch;
            ready = !items_.empty() || finished_;
        }
        if (ready && watch) watch->signal();
    }

    // Moves up to `max` buffered items into `out` without waiting; true once the stream
    // has ended and nothing is left (then `out` gained nothing).
    bool try_pop_some(std::vector<T>& out, size_t max) {
        std::lock_guard lock(mutex_);
        move_some_locked(out, max);
        return items_.empty() && finished_;
    }

    // pop_some_blocking with a deadline: `out` may stay empty because the deadline
    // passed; true once the stream has ended and nothing is left.
    bool pop_some_until(std::vector<T>& out, size_t max, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ++blocked_waiters_;
        ready_.wait_until(lock, deadline, [this] { return !items_.empty() || finished_; });
        --blocked_waiters_;
        move_some_locked(out, max);
        return items_.empty() && finished_;
    }

    std::optional<T> pop_blocking() {
        std::unique_lock lock(mutex_);
        ++blocked_waiters_;
        ready_.wait(lock, [this] { return !items_.empty() || finished_; });
        --blocked_waiters_;
        return take_locked();
    }

    // Waits like pop_blocking, then moves up to `max` buffered items into `out`; `out`
    // stays empty only at the end of the stream. Lets a blocking consumer pay one wait
    // for many items.
    void pop_some_blocking(std::vector<T>& out, size_t max) {
        std::unique_lock lock(mutex_);
        ++blocked_waiters_;
        ready_.wait(lock, [this] { return !items_.empty() || finished_; });
        --blocked_waiters_;
        move_some_locked(out, max);
    }

    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty() || finished_) co_return take_locked();
                async_waiter_ = true;
            }
            co_await doorbell_.async_receive();
        }
    }

private:
    void move_some_locked(std::vector<T>& out, size_t max) {
        while (!items_.empty() && out.size() < max) {
            out.push_back(std::move(items_.front()));
            items_.pop_front();
        }
    }

    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // Who must be woken, decided under the lock; the wake-up itself happens after it.
    struct Wake {
        bool ring = false;    // an awaiting consumer
        bool notify = false;  // blocked consumer threads
        ReadinessWatchPtr watch;  // an event loop watching from outside the runtime
    };

    Wake take_waiters_locked() {
        Wake wake{async_waiter_, blocked_waiters_ > 0, watch_};
        async_waiter_ = false;
        return wake;
    }

    void notify(const Wake& wake) {
        // A ring that finds the doorbell already full is redundant: a wake-up is pending.
        if (wake.ring) doorbell_.try_send(asio::error_code{}, 0);
        if (wake.notify) ready_.notify_all();
        if (wake.watch) wake.watch->signal();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool finished_ = false;
    bool receiver_gone_ = false;
    bool async_waiter_ = false;
    int blocked_waiters_ = 0;
    ReadinessWatchPtr watch_;
    AwaitableChannel<void(asio::error_code, int)> doorbell_;
};

}  // namespace velquin
