// ParentPipe: our end of a pipe to a child, as an Asio descriptor (awaitable, see
// awaitable_io.h) that a forked copy of our process closes at once (see fork_safety.h). Close it through close(), never through
// the descriptor, so that the number is forgotten before it can be reused.
#pragma once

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

}  // namespace velquin
