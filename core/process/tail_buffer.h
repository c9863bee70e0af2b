// TailBuffer: the most recent `limit` bytes of a child's standard error, shared between
// the collector task and whoever takes the snapshot.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>


namespace velquin {

class TailBuffer {
public:
    explicit TailBuffer(size_t limit) : limit_(limit) {}

    // Appends and keeps only the newest `limit` bytes (0 keeps nothing).
    void push(std::string_view chunk);
    // The kept bytes decoded as UTF-8, invalid sequences replaced by U+FFFD, terminal
    // escape sequences (colours, cursor movement) removed: the tail is shown to people.
    std::string snapshot() const;
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    mutable std::mutex mutex_;
    // Bytes [start_, bytes_.size()) are the tail; the dead prefix is dropped only when it
    // grows as large as the limit, so trimming costs amortised O(1) per byte.
    std::string bytes_;
    size_t start_ = 0;
};

}  // namespace velquin
