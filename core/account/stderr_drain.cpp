#include "core/account/stderr_drain.h"

#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

namespace velquin {

StderrDrain::StderrDrain(const asio::any_io_executor& strand,
                         asio::posix::stream_descriptor pipe, size_t limit)
    : tail_(std::make_shared<TailBuffer>(limit)),
      done_(std::make_shared<CompletionFlag>(strand)),
      cancel_(std::make_shared<asio::cancellation_signal>()) {
    asio::co_spawn(strand, collect_stderr(std::move(pipe), tail_),
                   asio::bind_cancellation_slot(
                       cancel_->slot(), [done = done_, keep = cancel_](std::exception_ptr) { done->set(); }));
}

asio::awaitable<void> StderrDrain::finish(std::chrono::steady_clock::duration grace) {
    // A cancelled read ends collect_stderr, which closes its end of the pipe. Cancelling
    // again after each grace covers a read that had already completed when the signal
    // came, so that the collector started another.
    for (;;) {
        // Not folded into a loop condition: g++ 12 miscompiles co_await there.
        const bool ended = co_await done_->wait_for(grace);
        if (ended) co_return;
        cancel_->emit(asio::cancellation_type::terminal);
    }
}

}  // namespace velquin
