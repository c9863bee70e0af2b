// ThreadIdCell: the agent's thread id as a run learns it, read by any thread while the run
// goes on (a session reports it before the run ends). The lock is held only for a copy.
#pragma once

#include <mutex>
#include <string>

namespace velquin {

class ThreadIdCell {
public:
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(const std::string& value) {
        std::lock_guard lock(mutex_);
        value_ = value;
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};

}  // namespace velquin
