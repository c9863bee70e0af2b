// EventList: the events of an outcome, in order. A run's events are whole chunks, held
// as runs of consecutive records with one reference per chunk; events gathered from
// anywhere (a copy rebuilt from Python, a list the caller put together) are held one by
// one. Either way an event handed out (EventPtr) keeps its chunk alive on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/events/event_chunk.h"
#include "core/events/event_record.h"

namespace velquin {

class EventList {
public:
    void push_back(const EventPtr& event);
    // Every event of `chunk`, in order.
    void append_chunk(const std::shared_ptr<const EventChunk>& chunk);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The event at `index` (< size()), sharing its chunk.
    EventPtr at(size_t index) const;

    // f(const Event&, const std::shared_ptr<const void>& owner) for each event in order;
    // EventPtr(owner, &event) shares the event.
    template <class F>
    void for_each(F&& f) const {
        for (const Run& run : runs_) {
            for (uint32_t i = 0; i < run.count; ++i) f(*(run.first - i), run.owner);
        }
    }

private:
    // Records of a run lie at falling addresses, as in their chunk: event i is at first - i.
    struct Run {
        std::shared_ptr<const void> owner;
        const Event* first = nullptr;
        uint32_t count = 0;
        size_t end = 0;  // events in this run and all before it
    };
    void append_run(std::shared_ptr<const void> owner, const Event* first, uint32_t count);

    std::vector<Run> runs_;
    size_t size_ = 0;
};

}  // namespace velquin
