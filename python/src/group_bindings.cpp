/*
 * Exposes a running batch to Python as Group, serving multiplexed events, finished results and the
 * full result list from the core group. Every index the core reports is remapped through
 * positions_ to the caller's original request position. Rejected requests never reach the core:
 * they are merged in by their own index, sorted into wait's results and served once by
 * next_finished_until. Events may be taken ahead into ahead_, and next_event_of serves those
 * before releasing the interpreter lock for a blocking read. Any inconsistent index or missing
 * result raises Panic.
 */
#include "python/src/group_bindings.h"

#include <algorithm>

#include "python/src/conversion.h"
#include "python/src/method_descriptors.h"
#include "python/src/module_all.h"

namespace py = pybind11;

namespace velquin::python {

// Core indices run from 0 to positions_.size() - 1. For example, with positions_ {0, 2} after
// request 1 was rejected, core index 1 maps to position 2, and index 2 raises Panic.
uint32_t PyGroup::position_of(uint32_t core_index, const char* invariant) const {
    if (core_index >= positions_.size()) throw Panic(invariant);
    return positions_[core_index];
}

std::optional<GroupEvent> PyGroup::positioned(std::optional<GroupEvent> event) const {
    if (event) event->index = position_of(event->index, "group event index out of range");
    return event;
}

// When the stream needs more events, the callback fills ahead_ with a batch of up to kEventBatch
// events from a blocking core read. The returned event is then remapped to its caller position.
std::optional<GroupEvent> PyGroup::next_event() {
    return positioned(stream_.next([&] {
        return next_batched(ahead_, [&](std::vector<GroupEvent>& batch) {
            core_->next_events_blocking(batch, kEventBatch);
        });
    }));
}

std::optional<GroupEvent> PyGroup::next_taken_ahead() { return positioned(ahead_.take()); }

// Any exception from the core's wait becomes a Panic whose message starts with "latch poisoned"
// and carries the error's text.
std::vector<PyGroupResult> PyGroup::wait() {
    std::shared_ptr<const GroupResults> slots;
    try {
        slots = core_->wait_blocking();
    } catch (const std::exception& error) {
        throw Panic(panic_message("latch poisoned", error));
    }
    return positioned_results(slots);
}

// A null result from the core means the deadline passed, and it is returned as nullopt rather than
// as a Panic.
std::optional<std::vector<PyGroupResult>> PyGroup::wait_until(Deadline deadline) {
    std::shared_ptr<const GroupResults> slots;
    try {
        slots = core_->wait_until(deadline);
    } catch (const std::exception& error) {
        throw Panic(panic_message("latch poisoned", error));
    }
    if (!slots) return std::nullopt;
    return positioned_results(slots);
}

// Core results come first, then rejected ones, and the sort by index restores request order. With
// positions_ {0, 2} and a rejected request 1, the output order is 0, 1, 2.
std::vector<PyGroupResult> PyGroup::positioned_results(const std::shared_ptr<const GroupResults>& slots) const {
    if (!slots) throw Panic("latch poisoned: no results");
    // Every request handed to the core must have come back with a result.
    if (slots->size() != positions_.size()) throw Panic("group result missing");

    std::vector<PyGroupResult> results;
    results.reserve(slots->size() + rejected_.size());
    for (size_t i = 0; i < slots->size(); ++i) {
        const std::optional<GroupResult>& slot = (*slots)[i];
        if (!slot) throw Panic("group result missing");
        results.push_back(PyGroupResult{share_part(slots, &*slot), positions_[i]});
    }
    for (const auto& rejected : rejected_) results.push_back(PyGroupResult{rejected, rejected->index});
    std::sort(results.begin(), results.end(),
              [](const PyGroupResult& a, const PyGroupResult& b) { return a.index < b.index; });
    return results;
}

// Anything already taken ahead is served first with a non-blocking top-up. The core blocks until
// the deadline only when nothing was taken ahead. The returned flag reports whether the stream
// ended.
bool PyGroup::next_events_until(std::vector<GroupEvent>& out, Deadline deadline) {
    const bool ended = stream_.next_some(out, [&](std::vector<GroupEvent>& taken) {
        ahead_.take_all(taken);
        if (!taken.empty()) return core_->try_next_events(taken, kEventBatch);
        return core_->next_events_until(taken, kEventBatch, deadline);
    });
    for (auto& event : out) event.index = position_of(event.index, "group event index out of range");
    return ended;
}

// Rejected results are added only on the first call. If that leaves the batch non-empty, the core
// read does not block. Each core result is moved into its own shared GroupResult.
bool PyGroup::next_finished_until(std::vector<PyGroupResult>& out, Deadline deadline) {
    return finished_.next_some(out, [&](std::vector<PyGroupResult>& taken) {
        if (!rejected_served_) {
            rejected_served_ = true;
            for (const auto& rejected : rejected_) taken.push_back(PyGroupResult{rejected, rejected->index});
        }
        std::vector<GroupResult> done;
        const bool ended = taken.empty() ? core_->next_finished_until(done, kEventBatch, deadline)
                                         : core_->try_next_finished(done, kEventBatch);
        for (auto& result : done) {
            const uint32_t position = position_of(result.index, "group result index out of range");
            taken.push_back(PyGroupResult{std::make_shared<const GroupResult>(std::move(result)), position});
        }
        return ended;
    });
}

namespace {

py::object next_event_of(PyGroup& group) {
    // Events taken ahead are served without releasing the interpreter lock.
    std::optional<GroupEvent> event = group.next_taken_ahead();
    if (!event) event = without_gil([&] { return group.next_event(); });
    if (!event) return py::none();
    return py::cast(PyRunEvent{std::move(*event)});
}

// None becomes StopIteration, so a for loop ends once every run has finished.
py::object next_for_iteration(PyGroup& group) {
    py::object event = next_event_of(group);
    if (event.is_none()) throw py::stop_iteration();
    return event;
}

// The blocking wait runs with the interpreter lock released; the Python list is built only after
// it is reacquired.
py::list wait_for(PyGroup& group) {
    std::vector<PyGroupResult> results = without_gil([&] { return group.wait(); });
    return to_py_list(results.size(), [&](size_t i) { return results[i]; });
}

}  // namespace

void register_group(py::module_& module) {
    auto cls = define_class<PyGroup>(module, "Group", "A batch of running selected-agent processes.")
        .def("next_event", next_event_of,
             "next_event($self)\n--\n\n"
             "Awaits the next multiplexed event, or `None` once every run finishes.")
        .def("wait", wait_for, "wait($self)\n--\n\nReturns every run result.")
        .def(
            "cancel", [](PyGroup& group) { group.cancel(); },
            "cancel($self)\n--\n\nStops all active and pending runs.")
        .def(
            "__iter__", [](py::object self) { return self; },
            "__iter__($self, /)\n--\n\nImplement iter(self).")
        .def("__next__", next_for_iteration, "__next__($self, /)\n--\n\nImplement next(self).");
    expose_as_method_descriptors(cls, {"next_event", "wait", "cancel", "__iter__", "__next__"});
}

}  // namespace velquin::python
