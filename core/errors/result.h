// Result<T, E>: a value or an error. Every fallible core operation returns one of these
// instead of throwing, so that failures travel as values up to the Python boundary. The
// error is a RunError unless the operation's own callers need something finer: the
// system's error code of a process operation, the text a decoder reports for a line.
#pragma once

#include <utility>
#include <variant>

#include "core/errors/run_error.h"

namespace velquin {

template <class T, class E = RunError>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

// The success value of an operation that yields nothing.
struct Done {};

}  // namespace velquin
