// in_optional: a task's value wrapped in an optional, for handing to asio::co_spawn.
// Asio 1.22 (as Debian ships it) builds a default-constructed value on co_spawn's error
// path, which Result and the other value-or-error types do not have; an optional always
// has one. Callers unwrap it again once the spawned task is done.
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace velquin {

template <class T>
asio::awaitable<std::optional<T>> in_optional(asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

}  // namespace velquin
