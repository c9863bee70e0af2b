// The blocking bridge. A Python call converts its arguments with the interpreter lock
// held, does everything else with the lock released (so other Python threads run while
// it waits on the runtime), and converts the answer back with the lock held again.
#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/src/interpreter_lock.h"
#include "python/src/panic.h"

namespace velquin::python {

// Runs `work` with the interpreter lock released. `work` must not touch Python objects.
// Anything the core throws comes back as a Panic, raised once the lock is held again.
// A call that returns while the interpreter is finalizing never comes back into Python
// (see interpreter_lock.h): every blocking call goes through here.
template <class F>
auto without_gil(F&& work) {
    InterpreterLockReleased released;
    return guard_core(std::forward<F>(work));
}

// The event stream of a Session or Group as Python sees it: served to one taker at a
// time, and closed for good once it has ended. The lock is only ever taken with the
// interpreter lock released, so a thread waiting here never holds up other Python
// threads (cancel(), thread_id() and property reads do not touch it).
class StreamGate {
public:
    // Calls `take` (returning a std::optional) under the lock, unless the stream has
    // already ended. An empty answer ends the stream. If `take` fails the stream is
    // poisoned: this and every later call raise the "stream poisoned" panic.
    template <class Take>
    auto next(Take&& take) -> decltype(take()) {
        std::unique_lock<std::mutex> lock = acquire();
        if (closed_) return std::nullopt;
        try {
            auto item = take();
            if (!item) closed_ = true;
            return item;
        } catch (const std::exception& error) {
            poison_ = error.what();
            throw Panic(panic_message("stream poisoned", error));
        }
    }

    // For deadline waits, whose empty answer does not end the stream: `take(out)` fills
    // `out` and returns true once the stream has ended. Returns true (and takes nothing)
    // if the stream had ended before; fails like next().
    template <class T, class Take>
    bool next_some(std::vector<T>& out, Take&& take) {
        std::unique_lock<std::mutex> lock = acquire();
        if (closed_) return true;
        try {
            const bool ended = take(out);
            if (ended) closed_ = true;
            return ended;
        } catch (const std::exception& error) {
            poison_ = error.what();
            throw Panic(panic_message("stream poisoned", error));
        }
    }

private:
    std::unique_lock<std::mutex> acquire() {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        try {
            lock.lock();
        } catch (const std::system_error& error) {
            throw Panic(panic_message("stream poisoned", error));
        }
        if (poison_) throw Panic("stream poisoned: " + *poison_);
        return lock;
    }

    std::mutex mutex_;
    bool closed_ = false;
    std::optional<std::string> poison_;  // what broke the stream, once it is broken
};

// Events already taken from the core stream in one wait but not yet handed out. Serving
// them needs neither the runtime nor the stream lock, so a taker holding the interpreter
// lock may take one directly; this lock is held only for a push or a pop, never while
// waiting for anything.
template <class T>
class TakenAhead {
public:
    std::optional<T> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // Moves every item kept into `out`, in order.
    void take_all(std::vector<T>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& item : items_) out.push_back(std::move(item));
        items_.clear();
    }

    // Keeps batch[from...] for later takers, in order.
    void keep(std::vector<T>& batch, size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = from; i < batch.size(); ++i) items_.push_back(std::move(batch[i]));
    }

private:
    std::mutex mutex_;
    std::deque<T> items_;
};

// How many events one wait on the core stream may take.
inline constexpr size_t kEventBatch = 256;

// The next item of a batching stream: one taken ahead, else the first of a fresh batch
// (the rest are kept). `take_batch(std::vector<T>&)` blocks; call with the interpreter
// lock released and inside the stream gate.
template <class T, class TakeBatch>
std::optional<T> next_batched(TakenAhead<T>& ahead, TakeBatch&& take_batch) {
    if (auto item = ahead.take()) return item;
    std::vector<T> batch;
    batch.reserve(kEventBatch);
    take_batch(batch);
    if (batch.empty()) return std::nullopt;
    std::optional<T> first(std::move(batch.front()));
    ahead.keep(batch, 1);
    return first;
}

}  // namespace velquin::python
