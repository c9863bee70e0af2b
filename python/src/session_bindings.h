// Session: the Python handle on one started run, or on the error that kept it from
// starting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/run/session.h"
#include "python/src/blocking.h"

namespace velquin::python {

class PySession {
public:
    explicit PySession(SessionPtr live) : live_(std::move(live)) {}
    explicit PySession(RunError failure);

    // Blocking; call with the interpreter lock released.
    std::optional<EventPtr> next_event();
    // An event taken ahead by an earlier wait; never blocks.
    std::optional<EventPtr> next_taken_ahead() { return ahead_.take(); }
    std::shared_ptr<const RunReport> wait();

    // Non-blocking.
    std::string id() const { return live_ ? live_->id() : std::string(); }
    std::string thread_id() const;
    void cancel() {
        if (live_) live_->cancel();
    }

    // Deadline forms for the `velquin` package (see deadline_bindings.cpp); call with the
    // interpreter lock released. next_events_until returns true once the stream ended.
    using Deadline = std::chrono::steady_clock::time_point;
    bool next_events_until(std::vector<EventPtr>& out, Deadline deadline);
    std::shared_ptr<const RunReport> wait_until(Deadline deadline);
    void watch(ReadinessWatchPtr watch);
    // The core session; null for a session that failed to start.
    const SessionPtr& live() const { return live_; }

private:
    SessionPtr live_;                                // null for a session that failed to start
    std::shared_ptr<const RunReport> failed_report_;  // set only for a failed session
    StreamGate stream_;
    TakenAhead<EventPtr> ahead_;
};

void register_session(pybind11::module_& module);

}  // namespace velquin::python
