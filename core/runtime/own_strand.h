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

namespace velquin {

namespace detail {
template <class T>
asio::awaitable<void> store_result(std::optional<T>& out, asio::awaitable<T> task) {
    out.emplace(co_await std::move(task));
}
}  // namespace detail

// The strand is made from the awaiting coroutine's executor. The result travels through
// an optional because co_spawn's own result passing needs a default-constructible value.
template <class T>
asio::awaitable<T> run_on_own_strand(asio::awaitable<T> task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::optional<T> result;
    co_await asio::co_spawn(strand, detail::store_result(result, std::move(task)), asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace velquin
