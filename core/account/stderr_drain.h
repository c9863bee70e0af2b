// StderrDrain: collects a child's standard error into a TailBuffer while the caller talks
// to the child, so that a chatty child never blocks on a full pipe, and hands back the
// tail once the child is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "core/process/tail_buffer.h"
#include "core/runtime/completion_flag.h"

namespace velquin {

class StderrDrain {
public:
    // Starts collecting at once, on `strand`, where finish() must be awaited too.
    StderrDrain(const asio::any_io_executor& strand, asio::posix::stream_descriptor pipe,
                size_t limit);

    // Waits until the collector has read to the end of the stream. Call it after the
    // child was reaped. Its end of the pipe normally closes with it, but a process the
    // child started may still hold the pipe open; after `grace` collection is cancelled
    // instead of waiting for that process too.
    asio::awaitable<void> finish(std::chrono::steady_clock::duration grace);

    // The collected tail, lossily decoded.
    std::string snapshot() const { return tail_->snapshot(); }

private:
    std::shared_ptr<TailBuffer> tail_;
    std::shared_ptr<CompletionFlag> done_;
    // Shared with the collector's completion handler, which must be able to reach it
    // for as long as the collector runs.
    std::shared_ptr<asio::cancellation_signal> cancel_;
};

}  // namespace velquin
