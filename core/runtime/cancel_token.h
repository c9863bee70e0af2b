// CancelToken: a one-way "stop" flag shared by a run's driver, its session and a group.
// Besides the flag it keeps callbacks, so that a waiting task can be woken the moment
// the token is cancelled instead of polling.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace velquin {

class CancelToken {
public:
    bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Sets the flag and runs every registered callback once, outside the lock. Later
    // calls do nothing.
    void cancel();

    // Runs `callback` when the token is cancelled (at once, on this thread, if it already
    // is). Returns a handle for remove().
    uint64_t on_cancel(std::function<void()> callback);
    void remove(uint64_t handle);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    uint64_t next_handle_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

}  // namespace velquin
