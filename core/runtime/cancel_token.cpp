/*
 * Runs each registered callback once at the first cancel, outside the lock, while a callback
 * registered after cancellation runs at once and gets handle 0.
 */
#include "core/runtime/cancel_token.h"

#include <algorithm>

namespace velquin {

void CancelToken::cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> to_run;
    {
        std::lock_guard lock(mutex_);
        // Flag and swap under the lock that on_cancel takes, so no callback is added after the
        // swap.
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        to_run.swap(callbacks_);
    }
    // Outside the lock, so a callback may call remove or on_cancel without deadlocking.
    for (auto& [handle, callback] : to_run) callback();
}

uint64_t CancelToken::on_cancel(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!is_cancelled()) {
            callbacks_.emplace_back(next_handle_, std::move(callback));
            return next_handle_++;
        }
    }
    callback();
    // Handles are counted from 1, so remove(0) matches nothing.
    return 0;
}

void CancelToken::remove(uint64_t handle) {
    std::lock_guard lock(mutex_);
    std::erase_if(callbacks_, [handle](const auto& entry) { return entry.first == handle; });
}

}  // namespace velquin
