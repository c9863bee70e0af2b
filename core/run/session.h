// Session: the caller's handle on one running agent. A thin holder of the pieces shared
// with the run driver: the event stream, the thread-id cell, the cancel token and the
// result latch.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/events/event_record.h"
#include "core/run/outcome.h"
#include "core/run/run_shared.h"

namespace velquin {

class Session {
public:
    Session(std::string run_id, std::shared_ptr<RunShared> shared)
        : id_(std::move(run_id)), shared_(std::move(shared)) {}
    // Releasing a session does not cancel its run; it only stops event delivery. In a
    // forked child every call answers at once (see RunShared::inherited_through_fork).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& id() const { return id_; }
    std::string thread_id() const;

    // The next event, or nullopt once the stream has finished (which happens only after
    // the report was published). Blocking form for threads outside the runtime.
    std::optional<EventPtr> next_event_blocking();
    // Up to `max` events at once; `out` stays empty only at the end of the stream.
    void next_events_blocking(std::vector<EventPtr>& out, size_t max);
    asio::awaitable<std::optional<EventPtr>> next_event();

    // The published report, waiting until there is one. Any number of times, concurrently.
    // A caller waiting for the report is not reading events: a bound on unread events
    // (RunnerOptions::max_buffered_bytes) no longer holds the run back from then on.
    std::shared_ptr<const RunReport> wait_blocking();
    // Non-blocking: the report if published.
    std::shared_ptr<const RunReport> try_result() const;

    // Asks the run to stop; returns at once; no effect after the run finished.
    void cancel();

    // Deadline forms, for callers that must come back now and then (Python, to run its
    // signal handlers). Both answer like their blocking forms when something arrives in
    // time. next_events_until returns true once the stream has ended and nothing is
    // left; `out` may stay empty because the deadline passed.
    bool next_events_until(std::vector<EventPtr>& out, size_t max,
                           std::chrono::steady_clock::time_point deadline);
    // Never waits: what is buffered now; true once the stream has ended.
    bool try_next_events(std::vector<EventPtr>& out, size_t max);
    // The report, or nullptr if it was not published before `deadline`.
    std::shared_ptr<const RunReport> wait_until(std::chrono::steady_clock::time_point deadline);

    // Has `watch` signalled whenever the stream gains events or ends; the stream ends only
    // after the report was published, so this also tells when wait() will not block.
    void watch(ReadinessWatchPtr watch);

    // The agent's process id and command line (program first).
    pid_t pid() const { return shared_->pid; }
    const std::vector<std::string>& argv() const { return shared_->argv; }

private:
    EventPtr handed_out(EventPtr event) const;
    // handed_out for events[from...].
    void hand_out(std::vector<EventPtr>& events, size_t from) const;

    std::string id_;
    std::shared_ptr<RunShared> shared_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace velquin
