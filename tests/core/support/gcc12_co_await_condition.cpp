// Why the core never writes `if (co_await ...)` or `while (co_await ...)`: g++ 12.2 (Debian
// 12.2.0-14) miscompiles an asio::awaitable co_await that is the condition of an if or
// while, alone or inside it (`!co_await ...`). The coroutine crashes with SIGSEGV when it
// resumes there, at -O0 and -O2 alike, even though the awaited task never suspends.
// Awaiting into a named variable first and testing that works; so did the declaration
// form `while (auto item = co_await ...)` in this reproducer.
//
// Not part of the test suite (it crashes on the compiler we build with). To check another
// compiler, build and run it from the repository root:
//
//     g++ -std=c++20 tests/core/support/gcc12_co_await_condition.cpp -o /tmp/repro && /tmp/repro
//
// Exit status 0: the compiler is fine; 139 (SIGSEGV): it has the fault. Built with
// -DAWAIT_INTO_VARIABLE it takes the core's workaround instead, and exits 0.
#include <cstdio>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace {

int calls = 0;

asio::awaitable<bool> ready_on_third_call() { co_return ++calls >= 3; }

asio::awaitable<void> count_waits(int& waits) {
#ifdef AWAIT_INTO_VARIABLE
    for (;;) {
        const bool ready = co_await ready_on_third_call();
        if (ready) break;
        ++waits;
    }
#else
    while (!co_await ready_on_third_call()) ++waits;
#endif
}

}  // namespace

int main() {
    asio::io_context context;
    int waits = 0;
    asio::co_spawn(context, count_waits(waits), asio::detached);
    context.run();
    std::fprintf(stderr, "waits=%d calls=%d\n", waits, calls);
    return waits == 2 && calls == 3 ? 0 : 1;
}
