/*
 * Holds events as runs that share one owner each. A single pushed event extends the last run when
 * it belongs to the same owner and lies just below that run's lowest record; otherwise it starts a
 * run of its own. Lookup by index is a binary search over each run's running total.
 */
#include "core/events/event_list.h"

#include <algorithm>
#include <limits>

namespace velquin {

void EventList::append_run(std::shared_ptr<const void> owner, const Event* first, uint32_t count) {
    if (count == 0) return;
    size_ += count;
    runs_.push_back(Run{std::move(owner), first, count, size_});
}

void EventList::push_back(const EventPtr& event) {
    if (!runs_.empty()) {
        Run& last = runs_.back();
        const bool same_owner = !last.owner.owner_before(event) && !event.owner_before(last.owner);
        // The events must share the owner's control block, not just the pointer. Example: a run
        // with first p and count 2 holds p and p-1, so an event at p-2 extends it.
        if (same_owner && last.first - last.count == event.get() &&
            last.count < std::numeric_limits<uint32_t>::max()) {
            ++last.count;
            ++last.end;
            ++size_;
            return;
        }
    }
    append_run(event, event.get(), 1);
}

void EventList::append_chunk(const std::shared_ptr<const EventChunk>& chunk) {
    const auto events = chunk->events();
    append_run(chunk, events.first(), static_cast<uint32_t>(events.size()));
}

EventPtr EventList::at(size_t index) const {
    // Finds the first run whose end exceeds index. With ends 3 and 5, index 3 picks the second
    // run, whose start is 3, so it returns first - 0.
    auto run = std::upper_bound(runs_.begin(), runs_.end(), index,
                                [](size_t i, const Run& r) { return i < r.end; });
    const size_t run_begin = run->end - run->count;
    return EventPtr(run->owner, run->first - (index - run_begin));
}

}  // namespace velquin
