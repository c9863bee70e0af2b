#include "core/runtime/readiness_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/runtime/fork_safety.h"

namespace velquin {

std::shared_ptr<ReadinessNotifier> ReadinessNotifier::create(std::error_code& error) {
    // Close-on-exec from birth: an agent started by another thread between creation and a
    // later fcntl would otherwise inherit it.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        error = std::error_code(errno, std::system_category());
        return nullptr;
    }
    register_parent_only_fd(fd);
    error.clear();
    return std::shared_ptr<ReadinessNotifier>(new ReadinessNotifier(fd));
}

ReadinessNotifier::ReadinessNotifier(int fd) : fd_(fd), generation_(fork_generation()) {}

ReadinessNotifier::~ReadinessNotifier() { close(); }

void ReadinessNotifier::close() {
    std::lock_guard lock(ring_mutex_);
    // In a forked child the descriptor was already closed (and its number may be reused).
    if (fd_ < 0 || generation_ != fork_generation()) return;
    forget_parent_only_fd(fd_);
    ::close(fd_);
    fd_ = -1;
}

void ReadinessNotifier::mark(uint64_t token) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (!listed_.insert(token).second) return;
        was_empty = ready_.empty();
        ready_.push_back(token);
    }
    // Only the first mark since the last take needs to wake the loop; written outside the
    // lock, so at worst the loop wakes once more to an empty list.
    if (was_empty) ring();
}

void ReadinessNotifier::ring() {
    std::lock_guard lock(ring_mutex_);
    if (fd_ < 0 || generation_ != fork_generation()) return;
    const uint64_t one = 1;
    // EAGAIN means the counter is full, i.e. the descriptor is readable already.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::vector<uint64_t> ReadinessNotifier::take_ready() {
    // Drained before the list is taken, outside the lock. A mark between the two is taken
    // with the list and leaves the descriptor readable (one spurious wake-up); a mark after
    // the take finds the list empty and rings. No mark is left listed without a ring.
    if (fd_ >= 0 && generation_ == fork_generation()) {
        uint64_t count = 0;
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    std::vector<uint64_t> taken;
    std::lock_guard lock(mutex_);
    taken.swap(ready_);
    listed_.clear();
    return taken;
}

bool ReadinessNotifier::wait_readable(int timeout_ms) const {
    if (fd_ < 0 || generation_ != fork_generation()) return false;
    pollfd watched{fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeout_ms);
    return ready > 0 && (watched.revents & POLLIN) != 0;
}

}  // namespace velquin
