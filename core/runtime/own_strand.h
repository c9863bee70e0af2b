// run_on_own_strand: runs one task on a strand of its own. Its helpers (readers,
// timers, the stderr collector) then never run at the same time, so cancelling or closing
// one of them from another cannot race its completion, and they share state without locks.
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/in_optional.h"

namespace velquin {

// The strand is made from the awaiting coroutine's executor.
template <class T>
asio::awaitable<T> run_on_own_strand(asio::awaitable<T> task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::optional<T> result =
        co_await asio::co_spawn(strand, in_optional(std::move(task)), asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace velquin
