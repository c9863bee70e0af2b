// LogLineStore: lets a run's line reader read the agent's output straight into the
// run's event log, so a line is kept where it was read instead of being copied in.
#pragma once

#include <span>
#include <string_view>

#include "core/events/event_log.h"
#include "core/process/line_reader.h"

namespace velquin {

class LogLineStore final : public LineStore {
public:
    explicit LogLineStore(EventLog& log) : log_(log) {}

    std::span<char> room_after(std::string_view pending, size_t min_free, size_t max_free) override {
        EventLog::ReadRoom room = log_.read_room(pending, min_free, max_free);
        chunk_ = std::move(room.chunk);
        return room.bytes;
    }
    void filled(size_t count) override { EventLog::take_read(*chunk_, count); }

private:
    EventLog& log_;
    // The chunk being read into: the lines the reader hands out are in it, and the log
    // may have moved on to another chunk (and let this one go) meanwhile.
    EventChunkPtr chunk_;
};

}  // namespace velquin
