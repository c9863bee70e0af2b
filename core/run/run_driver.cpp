#include "core/run/run_driver.h"

#include <chrono>
#include <optional>
#include <variant>

#include <asio/error.hpp>

#include "core/errors/failure_reason.h"
#include "core/errors/fault_injection.h"
#include "core/events/stream_decoder.h"
#include "core/process/line_reader.h"
#include "core/run/agent_decoder.h"
#include "core/run/driver_rules.h"
#include "core/run/log_line_store.h"
#include "core/events/event_log.h"
#include "core/text/utf8.h"

namespace velquin {

namespace {

// An event the driver needs after reading, and its chunk: a log that keeps no events
// lets go of full chunks. The chunk is shared again only when it changes.
struct HeldEvent {
    const Event* event = nullptr;
    EventChunkPtr chunk;

    void hold(const Event& held, const EventChunkPtr& its_chunk) {
        event = &held;
        if (chunk != its_chunk) chunk = its_chunk;
    }
    const Event* operator->() const { return event; }
    explicit operator bool() const { return event != nullptr; }
};

// What the driver keeps while reading. Events live in the log's chunks; the driver
// only points at the few it needs later.
struct RunState {
    RunState(std::string run_id, bool keep_events, size_t longest_line)
        : log(std::move(run_id), keep_events) {
        log.set_longest_line(longest_line);
    }

    EventLog log;
    HeldEvent last_event;
    HeldEvent final_message_event;  // last completed agent_message item
    HeldEvent usage_event;          // last turn.completed / turn.failed
    std::optional<RunError> pending_error;
    // The last turn event is turn.completed (a turn.started, turn.failed or error since
    // undoes it).
    bool turn_completed = false;
    uint64_t line_number = 0;
    // Events decoded from the lines at hand, handed to the stream together once the
    // reader needs more input: one wake-up of the consumer per read, not per event.
    // Only filled when somebody reads the stream.
    std::vector<EventPtr> unstreamed;
};

void dispatch(const Event& event, RunState& state, RunShared& shared) {
    const EventChunkPtr& chunk = state.log.current_chunk();
    switch (event.kind()) {
        case EventKind::TurnCompleted: state.turn_completed = true; break;
        case EventKind::TurnStarted:
        case EventKind::TurnFailed:
        case EventKind::Error: state.turn_completed = false; break;
        default: break;
    }
    if (event.kind() == EventKind::ThreadStarted) {
        shared.thread_id.set(state.log.thread_id());
    } else if (event.kind() == EventKind::ItemCompleted) {
        if (event.item_kind() == ItemType::AgentMessage) state.final_message_event.hold(event, chunk);
    } else if (event.has_usage()) {
        state.usage_event.hold(event, chunk);
    }
    state.last_event.hold(event, chunk);
    if (shared.streamed) state.unstreamed.emplace_back(chunk, &event);
}

// Dropped when the consumer is gone.
void stream_events(RunState& state, RunShared& shared) { shared.events.push_all(state.unstreamed); }

// One reader result; false when reading must stop.
bool handle_result(const LineResult& result, RunState& state, AgentDecoder& decoder,
                   RunShared& shared) {
    switch (result.kind) {
        case LineResult::Kind::End:
            return false;
        case LineResult::Kind::TooLong:
        case LineResult::Kind::InvalidUtf8:
        case LineResult::Kind::ReadError: {
            ++state.line_number;
            state.pending_error = RunError::decode(state.line_number, line_failure_text(result));
            shared.cancel.cancel();
            return false;
        }
        case LineResult::Kind::Line:
            break;
    }
    ++state.line_number;
    const std::string_view trimmed = trim_unicode_whitespace(result.line);
    if (trimmed.empty()) return true;
    // The line reader has checked the line as UTF-8.
    auto decoded = decoder.decode(trimmed, state.log, JsonParseMode::ValidUtf8);
    if (!decoded) {
        state.pending_error =
            RunError::decode(state.line_number, std::move(decoded).error(), std::string(trimmed));
        shared.cancel.cancel();
        return false;
    }
    for (const Event& event : *decoded) dispatch(event, state, shared);
    return true;
}

void note_cancellation(RunState& state) {
    if (!state.pending_error) state.pending_error = RunError::cancelled();
}

// A cancel that found the agent already gone changed nothing about it: the stop only ended
// the wait for whatever still held its output open (a tool it left running in the
// background). What the agent printed is still taken.
bool cancel_came_after_exit(const SupervisedChild& child) {
    return child.stop_requested() && child.stopped_after_exit();
}

// Whether a cancelled run ends cancelled. One whose agent had exited 0 with its turn
// complete before the cancel came has finished, and its outcome is whole: the cancel does
// not discard it. A cancel before the exit, or after a failed exit or one without a
// completed turn, ends the run as cancelled, as it always has.
bool ends_cancelled(const RunState& state, const SupervisedChild& child, const ChildEnd& end) {
    const bool finished = cancel_came_after_exit(child) && state.turn_completed && end.exit &&
                          end.exit->success();
    return !finished;
}

asio::awaitable<void> read_output(RunDriverInputs& inputs, RunState& state) {
    RunShared& shared = *inputs.shared;
    LogLineStore store(state.log);
    LineReader reader(inputs.child.stdout_pipe(), inputs.scan_max_bytes, store);
    AgentDecoder decoder(inputs.agent);
    for (;;) {
        // Cancellation is checked before every result, so it wins when both are ready.
        if (shared.cancel.is_cancelled() && !cancel_came_after_exit(inputs.child)) co_return;
        std::optional<LineResult> result = reader.try_next();
        if (!result) {
            stream_events(state, shared);
            // Once the output is cut nothing more is read: the pipe may be closed already,
            // and a read would fail as if the agent's output were broken.
            if (inputs.child.output_cut()) co_return;
            // Past the bound on unread events the pipe is left unread, so the agent waits
            // on its write until the consumer catches up (a cancel lifts the bound).
            while (!shared.events.has_room()) co_await shared.events.wait_for_room();
            co_await reader.fill();
            continue;
        }
        if (result->kind == LineResult::Kind::End || output_was_cut(*result, inputs.child)) {
            co_return;
        }
        if (!handle_result(*result, state, decoder, shared)) co_return;
    }
}

// Why the agent says its turn failed, where its failure text does not say it: the errors
// of a Claude or Grok result line whose "result" text came first, else the error lines of
// its standard error. Nothing when that is what the failure text says already.
std::string agent_failure_reason(AgentKind agent, const HeldEvent& event, const std::string& failure,
                                 const std::string& stderr_text) {
    std::string reason;
    if (agent != AgentKind::Codex && event->kind() == EventKind::TurnFailed) {
        reason = stream_result_errors(event->str(EventField::Raw));
    }
    if (reason.empty()) reason = reason_from_stderr(stderr_text);
    if (reason == failure) return {};
    return reason;
}

std::optional<RunError> classify(const RunState& state, AgentKind agent,
                                 const Result<ExitStatus, std::error_code>& exit,
                                 const std::string& stderr_text) {
    if (state.pending_error) return state.pending_error;
    const std::string agent_name = agent_kind_text(agent);
    if (state.last_event && state.last_event->has_error()) {
        const char* prefix =
            state.last_event->kind() == EventKind::TurnFailed ? " turn failed: " : " error: ";
        const std::string failure = state.last_event->str(EventField::Error);
        std::string message =
            failure.empty() ? agent_name + " error event" : agent_name + prefix + failure;
        return RunError::agent(agent_error_kind(agent), std::move(message))
            .with_reason(agent_failure_reason(agent, state.last_event, failure, stderr_text));
    }
    if (!exit) return RunError::process(os_error_text(exit.error()));
    const ExitStatus& status = *exit;
    if (!status.success()) return RunError::exit(status.signaled ? -1 : status.code, stderr_text);
    return std::nullopt;
}

// The final message as the outcome keeps it: a text of its event, in its chunk, when the
// outcome keeps that chunk anyway (it keeps the run's events) or when the message's line
// is most of what the chunk holds (a long line, which a copy would double: its chunk grew
// to up to twice the line as it was read, and the pages never written cost nothing); else
// a copy, which keeps no chunk of other events alive.
EventText final_message_of(const HeldEvent& held, bool events_kept) {
    const size_t line_bytes = held->text(EventField::Raw).bytes.size();
    if (events_kept || 4 * line_bytes >= held.chunk->capacity()) {
        return EventText(EventPtr(held.chunk, held.event), EventField::ItemText);
    }
    return EventText(held->str(EventField::ItemText));
}

Outcome build_outcome(RunState& state, const std::string& run_id, std::string stderr_text,
                      WallTime started_at, WallTime finished_at) {
    Outcome outcome;
    outcome.run_id = run_id;
    outcome.thread_id = state.log.thread_id();
    if (state.final_message_event) {
        outcome.final_message = final_message_of(state.final_message_event, state.log.keeps_events());
    }
    if (state.usage_event) outcome.usage = *state.usage_event->usage();
    outcome.events = state.log.to_list();
    outcome.stderr_text = std::move(stderr_text);
    outcome.started_at = started_at;
    outcome.finished_at = finished_at;
    return outcome;
}

}  // namespace

asio::awaitable<void> drive_run(RunDriverInputs inputs) {
    fault_point("driver");
    const WallTime started_at = std::chrono::system_clock::now();
    RunState state(inputs.run_id, inputs.keep_events, inputs.scan_max_bytes);
    RunShared& shared = *inputs.shared;
    // Cancellation reaches a running driver at once, from whichever thread cancels: the
    // stop sequence starts and ends a pending stdout read. A decode error cancels too.
    const uint64_t cancel_watch = shared.cancel.on_cancel(inputs.child.stopper());
    // A cancel also ends a pause for an unread stream, so that reading stops (or, for
    // an agent that had already exited, drains what it printed).
    const uint64_t bound_watch = shared.cancel.on_cancel([events = std::shared_ptr<RunShared>(inputs.shared)] {
        events->events.lift_bound();
    });

    // A failure while reading or decoding (memory, say) ends the run like a decode error
    // does: the agent is stopped and the events before it are kept. It used to end the
    // driver, and the report lost every event.
    std::exception_ptr read_failure;
    try {
        co_await read_output(inputs, state);
    } catch (...) {
        read_failure = std::current_exception();
    }
    if (read_failure) {
        if (!state.pending_error) state.pending_error = RunError::internal(read_failure);
        shared.cancel.cancel();
    }
    stream_events(state, shared);
    inputs.child.close_stdout();

    ChildEnd end = co_await inputs.child.finish();
    shared.cancel.remove(cancel_watch);
    shared.cancel.remove(bound_watch);
    // Also a cancel while waiting (an agent that closed stdout but kept running), which
    // stopped the child.
    if (shared.cancel.is_cancelled() && ends_cancelled(state, inputs.child, end)) {
        note_cancellation(state);
    }
    inputs.temp_files.clear();  // deletes them, now that the agent has exited
    const WallTime finished_at = std::chrono::system_clock::now();
    fault_point("publish");

    auto report = std::make_shared<RunReport>();
    report->error = classify(state, inputs.agent, end.exit, end.stderr_text);
    report->outcome = build_outcome(state, inputs.run_id, std::move(end.stderr_text), started_at,
                                    finished_at);
    shared.result.publish(std::move(report));
    // The stream ends only after the report exists, so a consumer that saw the end can
    // wait() without blocking.
    shared.events.finish();
}

void publish_internal_error(RunShared& shared, const std::string& run_id, std::exception_ptr error) {
    auto report = std::make_shared<RunReport>();
    report->outcome.run_id = run_id;
    report->error = RunError::internal(error);
    shared.result.publish(std::move(report));
    shared.events.finish();
}

}  // namespace velquin
