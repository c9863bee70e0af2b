#include "core/process/supervised_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "core/process/process_tree.h"
#include "core/process/supervisor_protocol.h"
#include "core/process/tail_buffer.h"
#include "core/runtime/completion_flag.h"
#include "core/runtime/fork_safety.h"

namespace velquin {

namespace {

using Clock = std::chrono::steady_clock;

// How long the supervisor may take to stop its tree in order (its grace, the rest's
// grace and its SIGKILL repeats), with room for a loaded machine; a supervisor that has
// not ended by then has failed, and what it holds is killed from here.
constexpr std::chrono::milliseconds kSupervisorStopLimit = kStopGrace + kRestGrace + kKillWait +
                                                           std::chrono::milliseconds(1000);
// After SIGKILL from here, how long to wait for the tree to be gone before giving up on it
// (a process in uninterruptible sleep cannot die at once).
constexpr std::chrono::milliseconds kLastKillWait{800};
// Once a stopped tree is gone, what it wrote is already in the pipes; this only lets the
// readers take it.
constexpr std::chrono::milliseconds kStoppedDrainGrace{250};
// How often a stop looks whether the tree has ended.
constexpr std::chrono::milliseconds kStopPoll{10};

asio::awaitable<void> sleep_for(Clock::duration duration) {
    AwaitableTimer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait();
}

}  // namespace

namespace detail {

// What the supervisor's tasks share. It lives until the child has been reaped and its
// pipes drained, however early the owner lets go.
struct ChildState : std::enable_shared_from_this<ChildState> {
    ChildState(const asio::any_io_executor& strand, SpawnedChild spawned, size_t stderr_limit)
        : strand(strand),
          child(std::move(spawned.child)),
          pid(child.pid()),
          program_pid(spawned.program_pid),
          handle(child.handle()),
          stdin_pipe(std::move(spawned.stdin_pipe)),
          stdout_pipe(std::move(spawned.stdout_pipe)),
          stderr_pipe(std::move(spawned.stderr_pipe)),
          lifeline(std::move(spawned.lifeline)),
          tail(stderr_limit),
          exited(strand),
          stdout_done(strand),
          stderr_done(strand),
          settled(strand),
          released(strand),
          generation(fork_generation()) {}

    asio::any_io_executor strand;
    ChildProcess child;
    const pid_t pid;  // the supervisor's
    const pid_t program_pid;
    const std::shared_ptr<ProcessHandle> handle;
    ParentPipe stdin_pipe;
    ParentPipe stdout_pipe;
    ParentPipe stderr_pipe;
    ParentFd lifeline;
    TailBuffer tail;

    std::optional<Result<ExitStatus, std::error_code>> exit;  // set on the strand
    CompletionFlag exited;
    CompletionFlag stdout_done;
    CompletionFlag stderr_done;
    CompletionFlag settled;   // the stop sequence has ended
    CompletionFlag released;  // every descriptor of the child is closed
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped_after_exit{false};
    // Between run_reported_ended() on a stopping thread and the lifeline's close on the
    // strand: the number of a closed descriptor may already name another file.
    std::mutex lifeline_mutex;
    std::atomic<bool> stdout_cut{false};
    std::atomic<bool> stderr_cut{false};
    const uint64_t generation;

    void begin_stop();
    bool run_reported_ended();
    void ask_supervisor_to_stop();
    void cut_stdout();
    void cut_output();
    void release_descriptors();
    void give_up();
};

}  // namespace detail

namespace {

using detail::ChildState;

// Every child still running, for stop_all_children.
class LiveChildren {
public:
    void add(const std::shared_ptr<ChildState>& child) {
        std::lock_guard lock(mutex_);
        children_.emplace(child.get(), child);
    }
    void remove(const ChildState* child) {
        std::lock_guard lock(mutex_);
        children_.erase(child);
    }
    std::vector<std::shared_ptr<ChildState>> snapshot() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<ChildState>> live;
        for (auto& [key, weak] : children_) {
            if (auto child = weak.lock()) live.push_back(std::move(child));
        }
        return live;
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return children_.empty();
    }

private:
    std::mutex mutex_;
    std::unordered_map<const ChildState*, std::weak_ptr<ChildState>> children_;
};

// A forked child starts with none: the parent's children are not its own.
LiveChildren& live_children() { return PerProcess<LiveChildren>::get(); }

// Spawns `task` on the child's strand. Whatever the task throws, the supervisor gives up
// on the child in an orderly way instead of leaving its waiters waiting.
void spawn_on(const std::shared_ptr<ChildState>& self, asio::awaitable<void> task) {
    asio::co_spawn(self->strand, std::move(task), [self](std::exception_ptr error) {
        if (error) self->give_up();
    });
}

asio::awaitable<void> collect_stderr(std::shared_ptr<ChildState> self) {
    char buffer[8192];
    while (!self->stderr_cut.load()) {
        auto [error, count] = co_await self->stderr_pipe.descriptor().async_read_some(asio::buffer(buffer));
        if (count > 0) self->tail.push(std::string_view(buffer, count));
        if (error) break;  // end of stream, a cut, or a read error, which ends collection silently
    }
    self->stderr_pipe.close();
    self->stderr_done.set();
}

// Reaps the child, then applies the drain rule.
asio::awaitable<void> watch_exit(std::shared_ptr<ChildState> self) {
    self->exit = co_await self->child.async_wait();
    live_children().remove(self.get());
    self->exited.set();
    const auto deadline = Clock::now() + kPipeDrainGrace;
    co_await self->stdout_done.wait_for(deadline - Clock::now());
    co_await self->stderr_done.wait_for(deadline - Clock::now());
    self->cut_output();
    self->release_descriptors();
}

asio::awaitable<void> write_stdin(std::shared_ptr<ChildState> self, std::string text) {
    if (!text.empty()) {
        co_await asio::async_write(self->stdin_pipe.descriptor(), asio::buffer(text));
    }
    self->stdin_pipe.close();
}

// Reads and drops what the stopped tree still writes to stdout until the stop closes it.
// Nobody wants it any more, but the pipe must stay open and read until the agent is gone:
// Claude Code 2.1.346, whose stdout was closed under it at a cancel, did not end on
// SIGTERM at all, and every cancel, timeout and Ctrl-C of it waited out the whole grace.
asio::awaitable<void> discard_stdout(std::shared_ptr<ChildState> self) {
    char buffer[8192];
    while (self->stdout_pipe.is_open()) {
        auto [error, count] = co_await self->stdout_pipe.descriptor().async_read_some(asio::buffer(buffer));
        (void)count;
        if (error) break;
    }
}

// Polls until the supervisor has reported the run's end, for at most `limit`.
asio::awaitable<bool> wait_until_exited(const ChildState& self, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (self.exited.is_set()) co_return true;
        if (Clock::now() >= deadline) co_return false;
        co_await sleep_for(kStopPoll);
    }
}

// Polls until the child and every member of `tree` have ended, for at most `limit`.
asio::awaitable<bool> wait_until_gone(const ChildState& self, const ProcessTree& tree,
                                      Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (self.exited.is_set() && tree.all_exited()) co_return true;
        if (Clock::now() >= deadline) co_return false;
        co_await sleep_for(kStopPoll);
    }
}

asio::awaitable<void> stop_sequence(std::shared_ptr<ChildState> self) {
    // Whoever stops a child wants nothing more from it: input ends, a pending stdout read
    // ends now rather than when the tree is gone.
    self->stdin_pipe.close();
    self->cut_stdout();
    if (!self->exit) {
        if (self->stdout_pipe.is_open()) spawn_on(self, discard_stdout(self));
        // The supervisor stops the agent's tree in order and reports once it is gone.
        self->ask_supervisor_to_stop();
        if (!co_await wait_until_exited(*self, kSupervisorStopLimit)) {
            ProcessTree tree;  // walked first: once the supervisor dies its tree moves to init
            tree.add_descendants_of(self->pid);
            self->handle->signal(SIGKILL);
            tree.signal_all(SIGKILL);
            co_await wait_until_gone(*self, tree, kLastKillWait);
        }
        co_await self->stderr_done.wait_for(kStoppedDrainGrace);
    }
    self->cut_output();
    // Nobody reads stdout after a stop: let it go now rather than after the drain grace.
    self->stdout_pipe.close();
    self->stdout_done.set();
    self->settled.set();
}

}  // namespace

namespace detail {

void ChildState::begin_stop() {
    if (generation != fork_generation()) return;  // a forked child: the run is the parent's
    if (stopping.exchange(true)) return;
    // Asked of the lifeline itself: the end reaches the strand only a moment later.
    stopped_after_exit.store(run_reported_ended());
    spawn_on(shared_from_this(), stop_sequence(shared_from_this()));
}

// The supervisor has written the run's end on the lifeline (or died, which closes it):
// either way the lifeline has something to read, for nothing else comes from there once
// the run started. Any thread may ask.
bool ChildState::run_reported_ended() {
    std::lock_guard lock(lifeline_mutex);
    if (lifeline.fd() < 0) return true;
    pollfd watch{lifeline.fd(), POLLIN, 0};
    return ::poll(&watch, 1, 0) > 0;
}

// A byte on the lifeline, rather than a signal: a supervisor from the server's pool takes
// later runs once this one is over, and a late signal could reach one of those, while our
// lifeline is this run's alone.
void ChildState::ask_supervisor_to_stop() {
    const char stop = 's';
    if (lifeline.fd() >= 0) (void)::send(lifeline.fd(), &stop, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Pending reads end (operation_aborted), and readers start no new one.
void ChildState::cut_stdout() {
    stdout_cut.store(true);
    stdout_pipe.cancel();
}

void ChildState::cut_output() {
    cut_stdout();
    stderr_cut.store(true);
    stderr_pipe.cancel();
}

// Once the child is reaped and its pipes drained, nothing of it is needed: its
// descriptors are closed before finish() returns, so that a caller counting them sees
// none left (a stop still under way finds the handle closed and takes it as ended).
void ChildState::release_descriptors() {
    stdin_pipe.close();
    stdout_pipe.close();
    stderr_pipe.close();
    {
        std::lock_guard lock(lifeline_mutex);
        lifeline.close();
    }
    if (child.reaped()) handle->close();
    released.set();
}

// A task failed (allocation failure, for instance): end everything so that no waiter is
// left waiting, and make sure the child does not outlive the failure.
void ChildState::give_up() {
    handle->signal(SIGKILL);
    if (!exit) exit = std::error_code(ECHILD, std::system_category());
    cut_output();
    stdout_pipe.close();
    stderr_pipe.close();
    exited.set();
    stderr_done.set();
    settled.set();
    released.set();
}

}  // namespace detail

Result<SupervisedChild, std::error_code> SupervisedChild::start(const asio::any_io_executor& strand,
                                                                const SpawnOptions& options,
                                                                size_t stderr_limit) {
    auto spawned = spawn_child(strand, options);
    if (!spawned) return spawned.error();
    auto state = std::make_shared<ChildState>(strand, std::move(spawned).value(), stderr_limit);
    live_children().add(state);
    spawn_on(state, collect_stderr(state));
    spawn_on(state, watch_exit(state));
    return SupervisedChild(std::move(state));
}

SupervisedChild::SupervisedChild(SupervisedChild&& other) noexcept : state_(std::move(other.state_)) {}

SupervisedChild::~SupervisedChild() {
    if (state_ && !state_->exited.is_set()) state_->begin_stop();
}

pid_t SupervisedChild::pid() const { return state_->program_pid; }
pid_t SupervisedChild::supervisor_pid() const { return state_->pid; }
AwaitablePipe& SupervisedChild::stdin_pipe() { return state_->stdin_pipe.descriptor(); }
AwaitablePipe& SupervisedChild::stdout_pipe() { return state_->stdout_pipe.descriptor(); }

void SupervisedChild::feed_stdin(std::string text) {
    spawn_on(state_, write_stdin(state_, std::move(text)));
}

void SupervisedChild::close_stdin() { state_->stdin_pipe.close(); }

void SupervisedChild::close_stdout() {
    state_->stdout_done.set();
    // During a stop the pipe stays open (see discard_stdout); the stop closes it.
    if (state_->stopping.load() && !state_->settled.is_set()) return;
    state_->stdout_pipe.close();
}

void SupervisedChild::stop() { state_->begin_stop(); }

std::function<void()> SupervisedChild::stopper() const {
    return [weak = std::weak_ptr<ChildState>(state_)] {
        if (auto state = weak.lock()) state->begin_stop();
    };
}

bool SupervisedChild::stop_requested() const { return state_->stopping.load(); }
bool SupervisedChild::stopped_after_exit() const { return state_->stopped_after_exit.load(); }
bool SupervisedChild::output_cut() const { return state_->stdout_cut.load(); }

asio::awaitable<ChildEnd> SupervisedChild::finish() {
    co_await state_->exited.wait();
    if (state_->stopping.load()) co_await state_->settled.wait();
    co_await state_->stderr_done.wait();
    co_await state_->released.wait();
    co_return ChildEnd{*state_->exit, state_->tail.snapshot()};
}

void stop_all_children(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (auto& child : live_children().snapshot()) child->begin_stop();
    // A forked child's table holds only its own children, so this wait is for them alone.
    while (!live_children().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(kStopPoll);
    }
}

}  // namespace velquin
