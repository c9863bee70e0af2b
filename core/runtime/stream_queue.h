// StreamQueue<T>: the first-in-first-out event stream between a run (or a group) and its
// consumer. Producers never have to wait: by default the queue is unbounded, so a slow
// consumer costs memory instead of stalling an agent. A queue given a bound on the bytes
// its items hold lets its producers wait for room (wait_for_room) once the consumer left
// that much unread. Consumers either block a thread (Python callers, with the
// interpreter lock released) or await on the runtime (group members).
#pragma once

#include <malloc.h>

#include <algorithm>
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
    // `producers`: how many producers may wait for room at once (a group's members).
    explicit StreamQueue(const asio::any_io_executor& executor, size_t producers = 1)
        : doorbell_(executor, 1), room_bell_(executor, std::max<size_t>(producers, 1)) {}
    // The queue of an unread run holds millions of items in small blocks of the
    // allocator's heap, between other allocations: freed, the heap keeps those pages
    // (glibc gives back only its top) until trimmed. A queue that held that much gives
    // them back itself.
    ~StreamQueue() {
        if (most_items_ * sizeof(T) >= kTrimAfterBytes) ::malloc_trim(0);
    }
    StreamQueue(const StreamQueue&) = delete;
    StreamQueue& operator=(const StreamQueue&) = delete;

    // How many bytes an item holds, for the bound.
    using Weigher = size_t (*)(const T&);
    // Bounds the bytes of unread items at `limit` (> 0), as `weigh` counts them. Before
    // the first push.
    void bound_bytes(size_t limit, Weigher weigh) {
        std::lock_guard lock(mutex_);
        byte_limit_ = limit;
        weigh_ = weigh;
    }
    // Lifts the bound for good: a consumer that waits for the run's end instead of
    // reading would otherwise wait on the producer waiting on it.
    void lift_bound() {
        RoomMade room;
        std::lock_guard lock(mutex_);
        byte_limit_ = 0;
        note_room_locked(room);
    }
    // Whether the producer may go on: no bound, unread items below it, or nobody left
    // to read them.
    bool has_room() {
        std::lock_guard lock(mutex_);
        return has_room_locked();
    }
    // Completes once there is room (possibly at once); the caller checks again, as a
    // wake-up may be stale. At most as many producers at a time as the queue was made for.
    asio::awaitable<void> wait_for_room() {
        {
            std::lock_guard lock(mutex_);
            if (has_room_locked()) co_return;
            ++producers_waiting_;
        }
        co_await room_bell_.async_receive();
    }

    // Appends an item; false (the item is dropped) once the consumer is gone or the stream
    // was finished.
    bool push(T item) {
        Wake wake;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_ || finished_) return false;
            if (weigh_) unread_bytes_ += weigh_(item);
            items_.push_back(std::move(item));
            most_items_ = std::max(most_items_, items_.size());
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
            for (auto& item : batch) {
                if (weigh_) unread_bytes_ += weigh_(item);
                items_.push_back(std::move(item));
            }
            most_items_ = std::max(most_items_, items_.size());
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
            RoomMade room;
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            note_room_locked(room);
            if (items_.size() > keep) items_.resize(keep);
            wake = take_waiters_locked();
        }
        notify(wake);
    }

    // The consumer is gone: drop what is buffered and refuse further items.
    void close_receiver() {
        RoomMade room;
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        items_.clear();
        unread_bytes_ = 0;
        note_room_locked(room);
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
        RoomMade room;
        std::lock_guard lock(mutex_);
        move_some_locked(out, max, room);
        return items_.empty() && finished_;
    }

    // pop_some_blocking with a deadline: `out` may stay empty because the deadline
    // passed; true once the stream has ended and nothing is left.
    bool pop_some_until(std::vector<T>& out, size_t max, std::chrono::steady_clock::time_point deadline) {
        RoomMade room;
        std::unique_lock lock(mutex_);
        ++blocked_waiters_;
        ready_.wait_until(lock, deadline, [this] { return !items_.empty() || finished_; });
        --blocked_waiters_;
        move_some_locked(out, max, room);
        return items_.empty() && finished_;
    }

    std::optional<T> pop_blocking() {
        RoomMade room;
        std::unique_lock lock(mutex_);
        ++blocked_waiters_;
        ready_.wait(lock, [this] { return !items_.empty() || finished_; });
        --blocked_waiters_;
        return take_locked(room);
    }

    // Waits like pop_blocking, then moves up to `max` buffered items into `out`; `out`
    // stays empty only at the end of the stream. Lets a blocking consumer pay one wait
    // for many items.
    void pop_some_blocking(std::vector<T>& out, size_t max) {
        RoomMade room;
        std::unique_lock lock(mutex_);
        ++blocked_waiters_;
        ready_.wait(lock, [this] { return !items_.empty() || finished_; });
        --blocked_waiters_;
        move_some_locked(out, max, room);
    }

    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            {
                RoomMade room;
                std::lock_guard lock(mutex_);
                if (!items_.empty() || finished_) co_return take_locked(room);
                async_waiter_ = true;
            }
            co_await doorbell_.async_receive();
        }
    }

private:
    // Declared before the lock it outlives: wakes the producers waiting for room once the
    // lock is released, if there is room now. Only waiting producers are woken, so a
    // queue that was never bounded never rings. One ring per waiting producer, each
    // taken by one wait: the bell holds as many as there may be producers, so none is
    // lost to a producer that has counted itself but not started its wait yet.
    struct RoomMade {
        StreamQueue* queue = nullptr;
        size_t rings = 0;
        ~RoomMade() {
            for (size_t i = 0; i < rings; ++i) queue->room_bell_.try_send(asio::error_code{}, 0);
        }
    };

    bool has_room_locked() const {
        return byte_limit_ == 0 || unread_bytes_ < byte_limit_ || receiver_gone_ || finished_;
    }

    void note_room_locked(RoomMade& room) {
        if (producers_waiting_ > 0 && has_room_locked()) {
            room.queue = this;
            room.rings += producers_waiting_;
            producers_waiting_ = 0;
        }
    }

    // The first item, taken out of the queue.
    T take_front_locked(RoomMade& room) {
        if (weigh_) {
            unread_bytes_ -= weigh_(items_.front());
            note_room_locked(room);
        }
        T item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    void move_some_locked(std::vector<T>& out, size_t max, RoomMade& room) {
        while (!items_.empty() && out.size() < max) out.push_back(take_front_locked(room));
    }

    std::optional<T> take_locked(RoomMade& room) {
        if (items_.empty()) return std::nullopt;
        return take_front_locked(room);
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
    static constexpr size_t kTrimAfterBytes = 16 << 20;
    size_t most_items_ = 0;
    size_t byte_limit_ = 0;  // 0: unbounded
    Weigher weigh_ = nullptr;
    size_t unread_bytes_ = 0;
    size_t producers_waiting_ = 0;
    AwaitableChannel<void(asio::error_code, int)> room_bell_;
};

}  // namespace velquin
