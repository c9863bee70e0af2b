// The module's panic: an internal invariant failure (a poisoned lock, a missing group
// result, a runtime that could not be created) rather than a failed run. It reaches
// Python as `_velquin.PanicException`, which derives from BaseException so that an
// ordinary `except Exception` does not swallow a broken module.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace velquin::python {

class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Creates `PanicException` on the module and maps Panic to it.
void register_panic_exception(pybind11::module_& module);

// "<invariant>: <description>", the form used for lock failures.
std::string panic_message(const char* invariant, const std::exception& cause);

// Runs a core call and turns anything it throws into a Panic: the core reports run
// failures as values, so an exception escaping it is always an internal failure.
template <class F>
decltype(auto) guard_core(F&& call) {
    try {
        return std::forward<F>(call)();
    } catch (const Panic&) {
        throw;
    } catch (const std::exception& error) {
        throw Panic(error.what());
    } catch (...) {
        throw Panic("unknown internal failure");
    }
}

}  // namespace velquin::python
