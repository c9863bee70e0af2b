// Groups: a batch of runs with bounded concurrency, one merged event stream tagged with
// the request's position, one result per request in request order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/run_error.h"
#include "core/events/event_record.h"
#include "core/process/environment.h"
#include "core/request/run_request.h"
#include "core/request/runner_options.h"
#include "core/run/outcome.h"
#include "core/runtime/readiness_notifier.h"

namespace velquin {

struct GroupEvent {
    uint32_t index = 0;
    std::string run_id;
    EventPtr event;
};

struct GroupResult {
    uint32_t index = 0;
    std::string run_id;                      // "" when no child was started
    std::shared_ptr<const RunReport> report;  // the run's report when it was launched
    std::optional<RunError> error;           // the run's error, the launch error, or cancelled
};

// One slot per request; an empty slot means a member ended without producing a result.
using GroupResults = std::vector<std::optional<GroupResult>>;

class Group {
public:
    virtual ~Group() = default;
    // The next merged event, or nullopt once the stream has ended.
    virtual std::optional<GroupEvent> next_event_blocking() = 0;
    // Up to `max` events at once; `out` stays empty only at the end of the stream.
    virtual void next_events_blocking(std::vector<GroupEvent>& out, size_t max) = 0;
    // Every result, waiting until all members are done.
    virtual std::shared_ptr<const GroupResults> wait_blocking() = 0;
    // Stops all active and pending runs; returns at once.
    virtual void cancel() = 0;

    // Deadline and non-blocking forms of the above (see Session): the stream calls return
    // true once the stream has ended and nothing is left; wait_until returns nullptr if
    // the results were not all in before the deadline.
    using Deadline = std::chrono::steady_clock::time_point;
    virtual bool next_events_until(std::vector<GroupEvent>& out, size_t max, Deadline deadline) = 0;
    virtual bool try_next_events(std::vector<GroupEvent>& out, size_t max) = 0;
    virtual std::shared_ptr<const GroupResults> wait_until(Deadline deadline) = 0;

    // Each member's result as soon as that member is done, in the order they finish;
    // the stream ends after the last one. A member's result comes after every event it
    // put on the merged stream, and a cancel does not cut this stream short. Meant for
    // one consumer (as_completed, progress displays).
    virtual bool next_finished_until(std::vector<GroupResult>& out, size_t max, Deadline deadline) = 0;
    virtual bool try_next_finished(std::vector<GroupResult>& out, size_t max) = 0;

    // A bound on unread events (RunnerOptions::max_buffered_bytes) holds the members back
    // while the merged stream is past it. Waiting for the results (wait_blocking,
    // wait_until) lifts it, so that the caller does not wait on members waiting on the
    // caller; so does this, for a caller that takes the finished stream but not the merged
    // one. (Taking the finished stream does not lift it by itself: a caller that reads
    // both looks at the finished one without waiting, between reads of the merged one.)
    virtual void lift_bound() = 0;

    // Has `watch` signalled whenever the merged stream or the finished stream changes,
    // or the results are all in.
    virtual void watch(ReadinessWatchPtr watch) = 0;
};

using GroupPtr = std::shared_ptr<Group>;

// Starts the group on the runtime and returns at once. max_concurrent 0 means 1; the
// group event buffer is event_buffer when given, else options->event_buffer (0 means 1).
// Every agent inherits `inherited_env`, taken from this thread when absent.
GroupPtr run_many(std::shared_ptr<const RunnerOptions> options, std::vector<RunRequest> requests,
                  uint32_t max_concurrent, std::optional<uint32_t> event_buffer,
                  EnvironmentSnapshot inherited_env = nullptr);

}  // namespace velquin
