// Session: the caller's handle on one running agent. A thin holder of the pieces shared
// with the run driver: the event stream, the thread-id cell, the cancel token and the
// result latch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/events/event.h"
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
    std::shared_ptr<const RunReport> wait_blocking();
    // Non-blocking: the report if published.
    std::shared_ptr<const RunReport> try_result() const;

    // Asks the run to stop; returns at once; no effect after the run finished.
    void cancel();

private:
    std::string id_;
    std::shared_ptr<RunShared> shared_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace velquin
