// Outcome and RunReport: what a finished run publishes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/run_error.h"
#include "core/events/event_list.h"
#include "core/events/event_text.h"

namespace velquin {

using WallTime = std::chrono::system_clock::time_point;

struct Outcome {
    std::string run_id;
    std::string thread_id;
    EventText final_message;  // usually a text of the run's last agent message event
    Usage usage;
    EventList events;
    std::string stderr_text;
    WallTime started_at{};  // the epoch for a run that never started
    WallTime finished_at{};
};

struct RunReport {
    Outcome outcome;
    std::optional<RunError> error;
};

// Whole milliseconds since the epoch (sub-millisecond part truncated), 0.0 before it.
double to_epoch_ms(WallTime time);

}  // namespace velquin
