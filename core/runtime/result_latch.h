// ResultLatch<T>: a slot filled exactly once and read by any number of waiters. The value
// is shared immutably, so every waiter gets it without copying.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velquin {

template <class T>
class ResultLatch {
public:
    // Stores the value (the first publication wins) and wakes every waiter.
    void publish(std::shared_ptr<const T> value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_ = std::move(value);
        }
        ready_.notify_all();
    }

    std::shared_ptr<const T> wait_blocking() const {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return value_ != nullptr; });
        return value_;
    }

    std::shared_ptr<const T> try_get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable ready_;
    std::shared_ptr<const T> value_;
};

}  // namespace velquin
