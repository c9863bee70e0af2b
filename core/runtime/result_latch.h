// ResultLatch<T>: a slot filled exactly once and read by any number of waiters. The value
// is shared immutably, so every waiter gets it without copying.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/runtime/readiness_notifier.h"

namespace velquin {

template <class T>
class ResultLatch {
public:
    // Stores the value (the first publication wins) and wakes every waiter.
    void publish(std::shared_ptr<const T> value) {
        ReadinessWatchPtr watch;
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_ = std::move(value);
            watch = watch_;
        }
        ready_.notify_all();
        if (watch) watch->signal();
    }

    std::shared_ptr<const T> wait_blocking() const {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return value_ != nullptr; });
        return value_;
    }

    // The value, or nullptr if none was published before `deadline`.
    std::shared_ptr<const T> wait_until(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [this] { return value_ != nullptr; });
        return value_;
    }

    // Signals `watch` at publication (at once if the value is already there). One watch
    // at a time; a new one replaces the old.
    void watch(ReadinessWatchPtr watch) {
        bool published = false;
        {
            std::lock_guard lock(mutex_);
            watch_ = watch;
            published = value_ != nullptr;
        }
        if (published && watch) watch->signal();
    }

    std::shared_ptr<const T> try_get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable ready_;
    std::shared_ptr<const T> value_;
    ReadinessWatchPtr watch_;
};

}  // namespace velquin
