// Group: the Python handle on a batch started by Runner.run_many. The core group only
// knows the requests that passed conversion, numbered 0.. in the order handed over; the
// Python view translates every index back to the request's position in the caller's
// list and adds the requests that were rejected before starting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/run/group.h"
#include "python/src/blocking.h"
#include "python/src/value_classes.h"

namespace velquin::python {

class PyGroup {
public:
    // `positions[i]` is the caller's position of the core group's request i; `rejected`
    // holds the results of the requests that never reached the core, already positioned.
    PyGroup(GroupPtr core, std::vector<uint32_t> positions,
            std::vector<std::shared_ptr<const GroupResult>> rejected)
        : core_(std::move(core)), positions_(std::move(positions)), rejected_(std::move(rejected)) {}

    // Blocking; call with the interpreter lock released.
    std::optional<GroupEvent> next_event();
    std::vector<PyGroupResult> wait();
    // An event taken ahead by an earlier wait; never blocks.
    std::optional<GroupEvent> next_taken_ahead();

    void cancel() { core_->cancel(); }

    // Deadline forms for the `velquin` package (see deadline_bindings.cpp); call with the
    // interpreter lock released. The stream calls return true once that stream ended.
    using Deadline = std::chrono::steady_clock::time_point;
    bool next_events_until(std::vector<GroupEvent>& out, Deadline deadline);
    // nullopt if the results were not all in before the deadline.
    std::optional<std::vector<PyGroupResult>> wait_until(Deadline deadline);
    // Each request's result once it is done, positioned; requests rejected before
    // starting come first.
    bool next_finished_until(std::vector<PyGroupResult>& out, Deadline deadline);
    void watch(ReadinessWatchPtr watch) { core_->watch(std::move(watch)); }
    void lift_bound() { core_->lift_bound(); }

private:
    std::vector<PyGroupResult> positioned_results(const std::shared_ptr<const GroupResults>& slots) const;

    uint32_t position_of(uint32_t core_index, const char* invariant) const;
    std::optional<GroupEvent> positioned(std::optional<GroupEvent> event) const;

    GroupPtr core_;
    std::vector<uint32_t> positions_;
    std::vector<std::shared_ptr<const GroupResult>> rejected_;
    StreamGate stream_;
    TakenAhead<GroupEvent> ahead_;
    StreamGate finished_;
    bool rejected_served_ = false;  // guarded by finished_
};

void register_group(pybind11::module_& module);

}  // namespace velquin::python
