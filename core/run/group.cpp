#include "core/run/group.h"

#include <atomic>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "core/run/launch.h"
#include "core/runtime/cancel_token.h"
#include "core/runtime/result_latch.h"
#include "core/runtime/runtime.h"
#include "core/runtime/stream_queue.h"

namespace velquin {

namespace {

using asio::experimental::as_tuple;

// Everything a group's tasks share. The caller's handle (GroupHandle) is separate, so
// that dropping it can stop event delivery without touching the runs.
struct GroupState {
    GroupState(std::shared_ptr<const RunnerOptions> options, size_t request_count,
               uint32_t max_concurrent, size_t event_capacity)
        : options(std::move(options)),
          slots(request_count),
          event_capacity(event_capacity),
          events(runtime_executor()),
          permits(runtime_executor(), max_concurrent) {}

    std::shared_ptr<const RunnerOptions> options;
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

    // A counting semaphore: a member holds one buffered slot of the channel while it runs.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> permits;

    void store(GroupResult result) {
        std::lock_guard lock(slots_mutex);
        slots[result.index] = std::move(result);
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
    }
};

GroupResult cancelled_before_start(uint32_t index) {
    return GroupResult{index, "", nullptr, RunError::cancelled()};
}

asio::awaitable<void> run_member(std::shared_ptr<GroupState> group, uint32_t index,
                                 RunRequest request) {
    auto launched = co_await launch_agent(group->options, std::move(request));
    if (!launched) {
        group->store(GroupResult{index, "", nullptr, std::move(launched).error()});
    } else {
        SessionPtr session = std::move(launched).value();
        // The group's cancellation reaches this run only through its member.
        const uint64_t watch = group->cancel.on_cancel([session] { session->cancel(); });
        for (;;) {
            // Not folded into the loop condition: g++ 12 miscompiles co_await there.
            std::optional<EventPtr> event = co_await session->next_event();
            if (!event) break;
            group->events.push(GroupEvent{index, session->id(), std::move(*event)});
        }
        group->cancel.remove(watch);
        // The session's stream ends only after its report is published.
        auto report = session->try_result();
        group->store(GroupResult{index, session->id(), report, report->error});
    }
    group->permits.try_receive([](asio::error_code, int) {});  // give the permit back
    group->task_ended();
}

asio::awaitable<void> drive_group(std::shared_ptr<GroupState> group,
                                  std::vector<RunRequest> requests) {
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto index = static_cast<uint32_t>(i);
        if (group->cancel.is_cancelled()) {
            group->store(cancelled_before_start(index));
            continue;
        }
        // Members start strictly in request order: the next request is looked at only
        // once this one holds a permit. Cancellation is not watched during this wait.
        co_await group->permits.async_send(asio::error_code{}, 0, as_tuple(asio::use_awaitable));
        group->active.fetch_add(1, std::memory_order_acq_rel);
        asio::co_spawn(runtime_executor(), run_member(group, index, std::move(requests[i])),
                       asio::detached);
    }
    group->task_ended();
}

class GroupHandle final : public Group {
public:
    explicit GroupHandle(std::shared_ptr<GroupState> state) : state_(std::move(state)) {}
    ~GroupHandle() override { state_->events.close_receiver(); }

    std::optional<GroupEvent> next_event_blocking() override { return state_->events.pop_blocking(); }
    void next_events_blocking(std::vector<GroupEvent>& out, size_t max) override {
        state_->events.pop_some_blocking(out, max);
    }
    std::shared_ptr<const GroupResults> wait_blocking() override {
        return state_->results.wait_blocking();
    }
    void cancel() override { state_->cancel.cancel(); }

private:
    std::shared_ptr<GroupState> state_;
};

}  // namespace

GroupPtr run_many(std::shared_ptr<const RunnerOptions> options, std::vector<RunRequest> requests,
                  uint32_t max_concurrent, std::optional<uint32_t> event_buffer) {
    const uint32_t permits = std::max<uint32_t>(max_concurrent, 1);
    const size_t capacity = std::max<uint32_t>(event_buffer.value_or(options->event_buffer), 1);
    auto state = std::make_shared<GroupState>(std::move(options), requests.size(), permits, capacity);
    // The forwarder's behaviour on cancel: buffered events stay deliverable, later ones
    // are not delivered.
    state->cancel.on_cancel([weak = std::weak_ptr<GroupState>(state)] {
        if (auto group = weak.lock()) group->events.finish_keeping(group->event_capacity);
    });
    asio::co_spawn(runtime_executor(), drive_group(state, std::move(requests)), asio::detached);
    return std::make_shared<GroupHandle>(std::move(state));
}

}  // namespace velquin
