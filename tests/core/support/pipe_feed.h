// Test support: runs a reading coroutine on a pipe while a thread writes `input` into
// it, so inputs larger than the pipe buffer work. With `pieces_seed`, the writer writes
// in pieces of random sizes (up to 64 KiB), so reads end at varied places.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/awaitable_io.h"
#include "core/runtime/runtime.h"

namespace velquin::testing {

// `read(AwaitablePipe&)` returns an asio::awaitable<T>; returns its T.
template <class Read>
auto read_through_pipe(const std::string& input, Read read,
                       std::optional<unsigned> pieces_seed = std::nullopt) {
    // A reader that stops early must fail its test, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([fd = fds[1], &input, pieces_seed] {
        std::mt19937 random(pieces_seed.value_or(0));
        std::uniform_int_distribution<size_t> piece(1, 64 * 1024);
        size_t written = 0;
        while (written < input.size()) {
            size_t size = input.size() - written;
            if (pieces_seed) size = std::min(size, piece(random));
            ssize_t n = ::write(fd, input.data() + written, size);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    auto task = [](int fd, Read read) -> decltype(read(std::declval<AwaitablePipe&>())) {
        AwaitablePipe pipe(runtime_executor(), fd);
        co_return co_await read(pipe);
    };
    auto result = block_on(task(fds[0], std::move(read)));
    writer.join();
    return result;
}

}  // namespace velquin::testing
