// The pieces one run shares between its driver and its Session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/events/event_record.h"
#include "core/run/outcome.h"
#include "core/runtime/cancel_token.h"
#include "core/runtime/fork_safety.h"
#include "core/runtime/result_latch.h"
#include "core/runtime/stream_queue.h"
#include "core/runtime/thread_id_cell.h"

namespace velquin {

struct RunShared {
    explicit RunShared(const asio::any_io_executor& executor) : events(executor) {}

    // The fork generation the run started in. In a forked child the run's tasks do not
    // exist, so nothing there may wait for them (or touch locks their workers held).
    const uint64_t generation = fork_generation();
    bool inherited_through_fork() const { return generation != fork_generation(); }

    // The agent's process id and command line (program first), for logs and diagnostics.
    // Set before the Session exists and never changed after.
    pid_t pid = 0;
    std::vector<std::string> argv;
    // Whether the driver hands events to `events` at all; set before the driver starts.
    bool streamed = true;
    // Whether the Session hands out each event copied on its own (a run that keeps no
    // events); set before the driver starts.
    bool events_alone = false;

    CancelToken cancel;
    ThreadIdCell thread_id;
    ResultLatch<RunReport> result;
    StreamQueue<EventPtr> events;
};

}  // namespace velquin
