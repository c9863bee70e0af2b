// The Asio objects of the core, made to complete into the awaiting coroutine by default,
// with every result in a tuple (error code first) instead of an exception:
//
//     auto [error, count] = co_await pipe.async_read_some(asio::buffer(buffer));
//
// Errors on pipes and timers are expected events here (a child that exits, a cancelled
// read, a timer that fires), so they come back as values to look at, never as throws.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace velquin {

// Free functions on these objects (asio::async_write) take the same default.
using TupleAwaitable = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
using AwaitablePipe = TupleAwaitable::as_default_on_t<asio::posix::stream_descriptor>;
using AwaitableTimer = TupleAwaitable::as_default_on_t<asio::steady_timer>;
template <class Signature>
using AwaitableChannel = TupleAwaitable::as_default_on_t<asio::experimental::concurrent_channel<Signature>>;

}  // namespace velquin
