#include "core/run/group.h"

#include <atomic>
#include <mutex>

#include <asio/co_spawn.hpp>

#include "core/errors/fault_injection.h"
#include "core/run/launch.h"
#include "core/runtime/awaitable_io.h"
#include "core/runtime/cancel_token.h"
#include "core/runtime/fork_safety.h"
#include "core/runtime/result_latch.h"
#include "core/runtime/runtime.h"
#include "core/runtime/stream_queue.h"

namespace velquin {

namespace {

// Everything a group's tasks share. The caller's handle (GroupHandle) is separate, so
// that dropping it can stop event delivery without touching the runs.
struct GroupState {
    GroupState(const std::shared_ptr<const RunnerOptions>& runner_options, EnvironmentSnapshot inherited_env,
               size_t request_count, uint32_t max_concurrent, size_t event_capacity)
        : options(member_options(runner_options)),
          inherited_env(std::move(inherited_env)),
          slots(request_count),
          event_capacity(event_capacity),
          events(runtime_executor(), max_concurrent),
          finished(runtime_executor()),
          permits(runtime_executor(), max_concurrent) {
        if (runner_options->max_buffered_bytes != 0) {
            events.bound_bytes(runner_options->max_buffered_bytes,
                               [](const GroupEvent& event) { return unread_event_bytes(event.event); });
        }
    }

    // With a bound on unread events it is the merged stream that holds them: a member
    // stops taking its run's events while the stream is past the bound, and its run's own
    // queue, bounded at a byte, then holds no more than one read before the agent is held
    // back on its writes. (Bounded at the group's bound, each member's queue would fill
    // up too, and the group hold that many times the bound.)
    static std::shared_ptr<const RunnerOptions> member_options(const std::shared_ptr<const RunnerOptions>& options) {
        if (options->max_buffered_bytes == 0) return options;
        auto members = std::make_shared<RunnerOptions>(*options);
        members->max_buffered_bytes = 1;
        return members;
    }

    std::shared_ptr<const RunnerOptions> options;  // the members'
    EnvironmentSnapshot inherited_env;
    const uint64_t generation = fork_generation();
    CancelToken cancel;
    ResultLatch<GroupResults> results;

    std::mutex slots_mutex;
    GroupResults slots;
    // Members still running, plus one for the group driver until it has looked at every
    // request; whoever brings it to zero publishes the results.
    std::atomic<size_t> active{1};

    // The merged stream. A cancellation ends it at once, keeping what a channel of
    // `event_capacity` events would have held.
    size_t event_capacity;
    StreamQueue<GroupEvent> events;
    // Each member's result once it is done; never cut short by a cancel.
    StreamQueue<GroupResult> finished;

    // A counting semaphore: a member holds one buffered slot of the channel while it runs.
    AwaitableChannel<void(asio::error_code, int)> permits;

    // Requests [0, next_unstarted) have been handed to a member or settled without one.
    std::atomic<size_t> next_unstarted{0};

    void store(GroupResult result) {
        {
            std::lock_guard lock(slots_mutex);
            slots[result.index] = result;
        }
        finished.push(std::move(result));
    }

    // For a task that ended by throwing: a slot it leaves empty gets the internal error.
    void store_if_empty(uint32_t index, const RunError& error) {
        GroupResult result{index, "", nullptr, error};
        {
            std::lock_guard lock(slots_mutex);
            if (slots[index]) return;
            slots[index] = result;
        }
        finished.push(std::move(result));
    }

    void task_ended() {
        if (active.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::shared_ptr<GroupResults> published;
        {
            std::lock_guard lock(slots_mutex);
            published = std::make_shared<GroupResults>(std::move(slots));
        }
        results.publish(std::move(published));
        events.finish();
        finished.finish();
    }
};

GroupResult cancelled_before_start(uint32_t index) {
    return GroupResult{index, "", nullptr, RunError::cancelled()};
}

asio::awaitable<void> stream_member(std::shared_ptr<GroupState> group, uint32_t index,
                                     SessionPtr session) {
    // The group's cancellation reaches this run only through its member.
    const uint64_t watch = group->cancel.on_cancel([session] { session->cancel(); });
    try {
        fault_point("group member");
        for (;;) {
            // Past the group's bound on unread events the member leaves its run's events
            // where they are, which holds the agent back.
            while (!group->events.has_room()) co_await group->events.wait_for_room();
            // Awaited as a statement, not in the loop condition: g++ 12 crashes on
            // resuming a coroutine whose if or while condition is a co_await expression
            // (tests/core/support/gcc12_co_await_condition.cpp), so the core keeps every
            // co_await out of conditions.
            std::optional<EventPtr> event = co_await session->next_event();
            if (!event) break;
            group->events.push(GroupEvent{index, session->id(), std::move(*event)});
        }
    } catch (...) {
        // The run must not go on unwatched: stop it, then let the handler report.
        group->cancel.remove(watch);
        session->cancel();
        throw;
    }
    group->cancel.remove(watch);
    // The session's stream ends only after its report is published.
    auto report = session->try_result();
    group->store(GroupResult{index, session->id(), report, report->error});
}

asio::awaitable<void> run_member(std::shared_ptr<GroupState> group, uint32_t index,
                                 RunRequest request) {
    auto launched = co_await launch_agent(group->options, std::move(request), group->inherited_env);
    if (!launched) {
        group->store(GroupResult{index, "", nullptr, std::move(launched).error()});
        co_return;
    }
    co_await stream_member(group, index, std::move(launched).value());
}

// Every member ends here, however it ended: its permit goes back and the group learns
// that one more member is done.
void spawn_member(const std::shared_ptr<GroupState>& group, uint32_t index, RunRequest request) {
    group->active.fetch_add(1, std::memory_order_acq_rel);
    asio::co_spawn(runtime_executor(), run_member(group, index, std::move(request)),
                   [group, index](std::exception_ptr error) {
                       if (error) group->store_if_empty(index, RunError::internal(error));
                       group->permits.try_receive([](asio::error_code, int) {});
                       group->task_ended();
                   });
}

asio::awaitable<void> drive_group(std::shared_ptr<GroupState> group,
                                  std::vector<RunRequest> requests) {
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto index = static_cast<uint32_t>(i);
        if (group->cancel.is_cancelled()) {
            group->store(cancelled_before_start(index));
            group->next_unstarted.store(i + 1);
            continue;
        }
        // Members start strictly in request order: the next request is looked at only
        // once this one holds a permit. Cancellation is not watched during this wait.
        co_await group->permits.async_send(asio::error_code{}, 0);
        spawn_member(group, index, std::move(requests[i]));
        group->next_unstarted.store(i + 1);
    }
}

// The driver's end, however it ended: requests it never reached get its error.
void spawn_group_driver(const std::shared_ptr<GroupState>& group, std::vector<RunRequest> requests) {
    const size_t count = requests.size();
    asio::co_spawn(runtime_executor(), drive_group(group, std::move(requests)),
                   [group, count](std::exception_ptr error) {
                       if (error) {
                           const RunError internal = RunError::internal(error);
                           for (size_t i = group->next_unstarted.load(); i < count; ++i) {
                               group->store_if_empty(static_cast<uint32_t>(i), internal);
                           }
                       }
                       group->task_ended();
                   });
}

class GroupHandle final : public Group {
public:
    explicit GroupHandle(std::shared_ptr<GroupState> state) : state_(std::move(state)) {}
    ~GroupHandle() override {
        if (inherited_through_fork()) return;
        state_->events.close_receiver();
        state_->finished.close_receiver();
    }

    std::optional<GroupEvent> next_event_blocking() override {
        if (inherited_through_fork()) return std::nullopt;
        return state_->events.pop_blocking();
    }
    void next_events_blocking(std::vector<GroupEvent>& out, size_t max) override {
        if (inherited_through_fork()) return;
        state_->events.pop_some_blocking(out, max);
    }
    // Whoever waits for results is not reading events: a bound on unread events no longer
    // holds the members back, or they would wait on the caller waiting on them.
    std::shared_ptr<const GroupResults> wait_blocking() override {
        if (inherited_through_fork()) return results_for_forked_child();
        state_->events.lift_bound();
        return state_->results.wait_blocking();
    }
    void cancel() override {
        if (!inherited_through_fork()) state_->cancel.cancel();
    }

    bool next_events_until(std::vector<GroupEvent>& out, size_t max, Deadline deadline) override {
        if (inherited_through_fork()) return true;
        return state_->events.pop_some_until(out, max, deadline);
    }
    bool try_next_events(std::vector<GroupEvent>& out, size_t max) override {
        if (inherited_through_fork()) return true;
        return state_->events.try_pop_some(out, max);
    }
    std::shared_ptr<const GroupResults> wait_until(Deadline deadline) override {
        if (inherited_through_fork()) return results_for_forked_child();
        state_->events.lift_bound();
        return state_->results.wait_until(deadline);
    }
    bool next_finished_until(std::vector<GroupResult>& out, size_t max, Deadline deadline) override {
        if (inherited_through_fork()) return true;
        return state_->finished.pop_some_until(out, max, deadline);
    }
    bool try_next_finished(std::vector<GroupResult>& out, size_t max) override {
        if (inherited_through_fork()) return true;
        return state_->finished.try_pop_some(out, max);
    }
    void lift_bound() override {
        if (!inherited_through_fork()) state_->events.lift_bound();
    }
    void watch(ReadinessWatchPtr watch) override {
        if (inherited_through_fork()) return;
        state_->events.watch(watch);
        state_->finished.watch(watch);
        state_->results.watch(std::move(watch));
    }

private:
    // In a forked child the group's tasks do not exist: every call answers at once.
    bool inherited_through_fork() const { return state_->generation != fork_generation(); }
    std::shared_ptr<const GroupResults> results_for_forked_child() const {
        auto results = std::make_shared<GroupResults>(state_->slots.size());
        for (size_t i = 0; i < results->size(); ++i) {
            const auto index = static_cast<uint32_t>(i);
            (*results)[i] = GroupResult{index, "", nullptr,
                                        RunError::process("the run belongs to the process this one was forked from")};
        }
        return results;
    }

    std::shared_ptr<GroupState> state_;
};

}  // namespace

GroupPtr run_many(std::shared_ptr<const RunnerOptions> options, std::vector<RunRequest> requests,
                  uint32_t max_concurrent, std::optional<uint32_t> event_buffer,
                  EnvironmentSnapshot inherited_env) {
    if (!inherited_env) inherited_env = snapshot_environment();
    const uint32_t permits = std::max<uint32_t>(max_concurrent, 1);
    const size_t capacity = std::max<uint32_t>(event_buffer.value_or(options->event_buffer), 1);
    auto state = std::make_shared<GroupState>(std::move(options), std::move(inherited_env),
                                              requests.size(), permits, capacity);
    // The forwarder's behaviour on cancel: buffered events stay deliverable, later ones
    // are not delivered.
    state->cancel.on_cancel([weak = std::weak_ptr<GroupState>(state)] {
        if (auto group = weak.lock()) group->events.finish_keeping(group->event_capacity);
    });
    spawn_group_driver(state, std::move(requests));
    return std::make_shared<GroupHandle>(std::move(state));
}

}  // namespace velquin
