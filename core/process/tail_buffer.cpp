#include "core/process/tail_buffer.h"

#include "core/text/terminal_escapes.h"
#include "core/text/utf8.h"

namespace velquin {

void TailBuffer::push(std::string_view chunk) {
    if (limit_ == 0) return;
    std::lock_guard lock(mutex_);
    if (chunk.size() >= limit_) {
        // The chunk alone fills the tail: nothing older survives.
        bytes_.assign(chunk.substr(chunk.size() - limit_));
        start_ = 0;
        return;
    }
    bytes_.append(chunk);
    const size_t kept = bytes_.size() - start_;
    if (kept > limit_) start_ += kept - limit_;
    // Drop the dead prefix only once it is as large as the limit: one move of at most
    // `limit` bytes per `limit` bytes written keeps trimming amortised O(1) per byte,
    // where moving the tail on every 8 KiB read would cost O(limit) each time.
    if (start_ >= limit_) {
        bytes_.erase(0, start_);
        start_ = 0;
    }
}

std::string TailBuffer::snapshot() const {
    std::lock_guard lock(mutex_);
    return strip_terminal_escapes(utf8_lossy(std::string_view(bytes_).substr(start_)));
}

}  // namespace velquin
