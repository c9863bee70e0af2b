// The pieces one run shares between its driver and its Session.
#pragma once

#include "core/events/event.h"
#include "core/run/outcome.h"
#include "core/runtime/cancel_token.h"
#include "core/runtime/result_latch.h"
#include "core/runtime/stream_queue.h"

namespace velquin {

struct RunShared {
    explicit RunShared(const asio::any_io_executor& executor) : events(executor) {}

    CancelToken cancel;
    ThreadIdCell thread_id;
    ResultLatch<RunReport> result;
    StreamQueue<EventPtr> events;
};

}  // namespace velquin
