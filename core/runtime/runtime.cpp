#include "core/runtime/runtime.h"

#include <signal.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace velquin {

namespace {

// Workers block asynchronous signals: they go to the application's own threads (the
// interpreter handles them on its main thread), and a write to a pipe whose reader is
// gone fails with EPIPE here instead of raising SIGPIPE, whatever the host process set.
void block_asynchronous_signals() {
    sigset_t signals;
    sigfillset(&signals);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&signals, fault);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

struct Runtime {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
    unsigned thread_count;

    Runtime() {
        thread_count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < thread_count; ++i) {
            // Detached on purpose: the runtime outlives every caller and is reclaimed by
            // the operating system at process exit.
            std::thread([this] {
                block_asynchronous_signals();
                context.run();
            }).detach();
        }
    }
};

Runtime& runtime() {
    // Leaked on purpose (see the header): a function-local static pointer is initialised
    // exactly once and never destroyed.
    static Runtime* instance = new Runtime();
    return *instance;
}

}  // namespace

asio::io_context& runtime_context() { return runtime().context; }
asio::any_io_executor runtime_executor() { return runtime().context.get_executor(); }
unsigned runtime_thread_count() { return runtime().thread_count; }

}  // namespace velquin
