// ParentPipe: our end of a pipe to a child, as an Asio descriptor (awaitable, see
// awaitable_io.h) that a forked copy of our process closes at once (see fork_safety.h). Close it through close(), never through
// the descriptor, so that the number is forgotten before it can be reused.
#pragma once

#include <unistd.h>

#include <utility>

#include <asio/any_io_executor.hpp>
#include "core/runtime/awaitable_io.h"
#include "core/runtime/fork_safety.h"

namespace velquin {

class ParentPipe {
public:
    ParentPipe(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {
        register_parent_only_fd(fd);
    }
    ParentPipe(ParentPipe&& other) noexcept = default;
    ParentPipe& operator=(ParentPipe&& other) noexcept {
        close();
        descriptor_ = std::move(other.descriptor_);
        return *this;
    }
    ParentPipe(const ParentPipe&) = delete;
    ParentPipe& operator=(const ParentPipe&) = delete;
    ~ParentPipe() { close(); }

    AwaitablePipe& descriptor() { return descriptor_; }
    bool is_open() const { return descriptor_.is_open(); }
    // Ends pending operations (they complete with operation_aborted).
    void cancel() {
        asio::error_code ignored;
        descriptor_.cancel(ignored);
    }
    void close() {
        if (!descriptor_.is_open()) return;
        forget_parent_only_fd(descriptor_.native_handle());
        asio::error_code ignored;
        descriptor_.close(ignored);
    }

private:
    AwaitablePipe descriptor_;
};

// A plain descriptor of ours that a forked copy of our process closes at once: our end of
// a supervisor's lifeline, on which we ask it to stop and it reports the run's end.
class ParentFd {
public:
    ParentFd() = default;
    explicit ParentFd(int fd) : fd_(fd), generation_(fork_generation()) { register_parent_only_fd(fd); }
    ParentFd(ParentFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), generation_(other.generation_) {}
    ParentFd& operator=(ParentFd&&) = delete;
    ParentFd(const ParentFd&) = delete;
    ParentFd& operator=(const ParentFd&) = delete;
    ~ParentFd() { close(); }

    // -1 once closed, and in a forked child.
    int fd() const { return generation_ == fork_generation() ? fd_ : -1; }

    // In a forked child the fork closed it already, and the number may be in use again.
    void close() {
        if (fd_ < 0 || generation_ != fork_generation()) return;
        forget_parent_only_fd(fd_);
        ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    uint64_t generation_ = 0;
};

}  // namespace velquin
