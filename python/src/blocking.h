// The blocking bridge. A Python call converts its arguments with the interpreter lock
// held, does everything else with the lock released (so other Python threads run while
// it waits on the runtime), and converts the answer back with the lock held again.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/src/panic.h"

namespace velquin::python {

// Runs `work` with the interpreter lock released. `work` must not touch Python objects.
// Anything the core throws comes back as a Panic, raised once the lock is held again.
template <class F>
auto without_gil(F&& work) {
    pybind11::gil_scoped_release release;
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

}  // namespace velquin::python
