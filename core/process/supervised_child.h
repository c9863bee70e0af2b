// SupervisedChild: the one way this library runs a child process (agent runs and both
// account queries). It owns spawn, the stdin writer, the stderr tail, the exit wait, the
// rule for how long pipes are read, and the stop request; whatever happens, its tasks
// complete, so whoever awaits finish() is never left waiting.
//
// The child is the program's supervisor (supervisor_protocol.h, core/supervisor), forked
// by the supervisor server or, for a request too large for it, our own child:
// supervisor_pid() and the exit are the supervisor's, which ends as the program did. Whatever the program
// starts stays in the supervisor's subtree, and goes with the run when it ends abnormally
// or when our process dies (however it dies).
//
// The drain rule: while the child lives its pipes are read as long as they stay open.
// Once it has exited they are read for at most kPipeDrainGrace more, whoever still holds
// them (an agent that leaves `sleep 30 &` behind must not keep its run open), and after a
// stop only until the stopped tree is gone.
//
// The stop: SIGTERM to the supervisor, which asks the program first (its stop signal),
// then the rest of the tree, then SIGKILLs what is left, and ends once all of it is gone.
// A supervisor that does not end in time is killed from here with its whole tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/errors/result.h"
#include "core/process/child_process.h"
#include "core/runtime/awaitable_io.h"

namespace velquin {

// How long a child's pipes are still read after it exited.
inline constexpr std::chrono::milliseconds kPipeDrainGrace{2000};

// How a supervised child ended.
struct ChildEnd {
    Result<ExitStatus, std::error_code> exit = ExitStatus{};
    std::string stderr_text;  // the tail, lossily decoded
};

namespace detail {
struct ChildState;
}

class SupervisedChild {
public:
    // Spawns the child. Everything that touches it runs on `strand`, which must be a
    // strand of the runtime; the caller reads stdout (and writes stdin) there too. The
    // child's standard error is collected at once into a tail of `stderr_limit` bytes.
    static Result<SupervisedChild, std::error_code> start(const asio::any_io_executor& strand,
                                                          const SpawnOptions& options,
                                                          size_t stderr_limit);

    SupervisedChild(SupervisedChild&&) noexcept;
    SupervisedChild& operator=(SupervisedChild&&) = delete;
    SupervisedChild(const SupervisedChild&) = delete;
    SupervisedChild& operator=(const SupervisedChild&) = delete;
    // Releasing a child that has not exited stops it; the stop sequence goes on in the
    // background until the tree is gone and the child reaped.
    ~SupervisedChild();

    // The program's pid, and its supervisor's (our child).
    pid_t pid() const;
    pid_t supervisor_pid() const;
    AwaitablePipe& stdin_pipe();
    AwaitablePipe& stdout_pipe();

    // Writes `text` to the child's standard input in the background, then closes it.
    // Write errors (an agent that exits without reading) are ignored.
    void feed_stdin(std::string text);
    // Closes the child's standard input (after writing to stdin_pipe() directly).
    void close_stdin();
    // Tells the supervisor that the caller is done with stdout (it reached its end);
    // the pipe is closed.
    void close_stdout();

    // Starts the stop sequence; any thread may call it, it returns at once, and later
    // calls do nothing. Once the child has exited it only ends the draining of its pipes.
    void stop();
    // A stop() that any thread may call for as long as it likes, without keeping the
    // child's resources alive.
    std::function<void()> stopper() const;
    bool stop_requested() const;
    // True when the child had already ended when the stop was asked for: the stop then
    // only ended the draining of its pipes, and whatever the child reported stands.
    // Decided when stop() is called (the process's state, not when this side noticed).
    bool stopped_after_exit() const;

    // True once stdout is no longer read (a stop began, or the drain grace ran out): a
    // stdout read that then completed with operation_aborted has seen the end.
    bool output_cut() const;

    // Waits for the exit (after a stop, for the whole tree to be gone) and for standard
    // error to be drained by the rule above, then returns how the child ended. By then
    // every descriptor of the child (pipes, process descriptor) is closed.
    asio::awaitable<ChildEnd> finish();

private:
    explicit SupervisedChild(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChildState> state_;
};

// Stops every supervised child still running, as a cancel would, and waits until they
// are gone or `limit` has passed. For a normal interpreter exit.
void stop_all_children(std::chrono::milliseconds limit);

}  // namespace velquin
