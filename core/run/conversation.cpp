/*
 * Drives a long-lived conversation with an agent over its standard input and output.
 * start_conversation builds the protocol, spawns the agent and starts drive_conversation on the
 * run's strand, which opens the first turn, reads output lines, and hands each to the protocol;
 * carry_out then writes the protocol's lines, stores its events, asks its permission questions and
 * ends turns, starting the next queued message. The caller's send, interrupt and answer run their
 * steps on the same strand through on_strand, while asked questions and finished turns reach the
 * caller through two mutex-guarded lists. When the output ends, the driver stops pending timers,
 * closes the pipes, waits for the child and publishes one RunReport.
 */
#include "core/run/conversation.h"

#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "core/cli/builders.h"
#include "core/errors/failure_reason.h"
#include "core/errors/os_error.h"
#include "core/events/event_log.h"
#include "core/process/line_reader.h"
#include "core/run/driver_rules.h"
#include "core/run/launch.h"
#include "core/run/run_driver.h"
#include "core/runtime/runtime.h"
#include "core/text/utf8.h"

namespace velquin {

namespace detail {

// Everything but the mutex-guarded lists is touched on the run's strand only.
struct ConversationCore {
    // Takes ownership of the spawned child, strand and shared run state; the log keeps every event
    // only when the caller asked for them.
    ConversationCore(SpawnedAgent spawned, std::unique_ptr<ConversationProtocol> protocol_,
                     const RunnerOptions& options, const RunRequest& request, ConversationSettings settings_)
        : child(std::move(spawned.child)),
          strand(spawned.strand),
          shared(std::move(spawned.shared)),
          run_id(std::move(spawned.run_id)),
          temp_files(std::move(spawned.invocation.temp_files)),
          agent(options.agent),
          settings(settings_),
          scan_max_bytes(options.scan_max_bytes),
          keep_events(request.delivery.keep),
          protocol(std::move(protocol_)),
          log(run_id, request.delivery.keep) {
        // Gives the log the same line bound that read_output's LineReader uses.
        log.set_longest_line(scan_max_bytes);
    }

    SupervisedChild child;
    const asio::any_io_executor strand;
    const std::shared_ptr<RunShared> shared;
    const std::string run_id;
    std::vector<OwnedTempFile> temp_files;
    const AgentKind agent;
    const ConversationSettings settings;
    const uint32_t scan_max_bytes;
    const bool keep_events;

    std::unique_ptr<ConversationProtocol> protocol;
    EventLog log;
    // While writing is true, a write_pending coroutine owns to_write and drains it; write_lines
    // only appends then.
    std::deque<std::string> to_write;
    bool writing = false;
    // Messages sent while a turn runs, started one at a time by end_turn in the order they were
    // sent.
    std::deque<std::string> queued_messages;
    bool turn_running = false;
    bool ended = false;   // the agent's output ended: nothing more is written
    bool closed = false;  // the caller closed the conversation
    // Only the first failure is kept; later calls to fail leave it as it is.
    std::optional<RunError> pending_error;
    TurnOutcome turn;
    // Counts every line read, blank ones too, so decode errors name the line's position in the
    // output.
    uint64_t line_number = 0;
    struct OpenQuestion {
        PermissionRequest request;
        std::shared_ptr<AwaitableTimer> timer;
    };
    // Questions still awaiting an answer, by id; an entry is removed when answered, timed out, or
    // its turn ends. The timer stays empty when the caller does not answer permissions.
    std::map<std::string, OpenQuestion> open_questions;
    // Events waiting for stream_events to push them onto the session's stream.
    std::vector<EventPtr> unstreamed;
    std::string last_final_message;
    Usage last_usage;

    std::mutex mutex;  // guards the two lists below
    std::vector<PermissionRequest> questions;
    std::vector<TurnOutcome> turns;
};

}  // namespace detail

namespace {

using Core = detail::ConversationCore;
using CorePtr = std::shared_ptr<Core>;

// Because the strand serialises everything, lines added by write_lines while this awaits a write
// are picked up by the same loop. Setting writing back to false is what lets a later write_lines
// start a new writer.
asio::awaitable<void> write_pending(CorePtr core) {
    while (!core->to_write.empty() && !core->ended) {
        std::string line = std::move(core->to_write.front());
        core->to_write.pop_front();
        // The protocol's lines carry no terminator; each is sent as one newline-terminated line.
        line += '\n';
        // The error comes back as a value rather than an exception, so a broken pipe ends the loop
        // instead of failing the run.
        auto [error, written] = co_await asio::async_write(core->child.stdin_pipe(), asio::buffer(line));
        (void)written;
        // An agent that stopped reading has exited or is about to: its output's end tells.
        if (error) core->to_write.clear();
    }
    core->writing = false;
}

// One writer at a time, on the strand: lines reach the agent whole and in order.
void write_lines(const CorePtr& core, std::vector<std::string> lines) {
    // After the output has ended, new lines are dropped.
    if (core->ended) return;
    for (std::string& line : lines) core->to_write.push_back(std::move(line));
    // A running writer will take the new lines itself; an empty list starts nothing.
    if (core->writing || core->to_write.empty()) return;
    core->writing = true;
    asio::co_spawn(core->strand, write_pending(core), asio::detached);
}

void stream_events(Core& core) { core.shared->events.push_all(core.unstreamed); }

// The turn's bookkeeping from each of its stored events.
void note_event(Core& core, const Event& event) {
    // Each kept event pointer is paired with the chunk the log currently writes to.
    const EventChunkPtr& chunk = core.log.current_chunk();
    if (event.kind() == EventKind::ThreadStarted) {
        core.shared->thread_id.set(core.log.thread_id());
    } else if (event.kind() == EventKind::ItemCompleted && event.item_kind() == ItemType::AgentMessage) {
        core.turn.final_message = event.str(EventField::ItemText);
    } else if (const Usage* usage = event.usage()) {
        core.turn.usage = *usage;
        if (event.kind() == EventKind::TurnFailed) core.turn.error = event.str(EventField::Error);
    }
    if (core.keep_events) core.turn.events.emplace_back(chunk, &event);
    if (core.shared->streamed) core.unstreamed.emplace_back(chunk, &event);
}

// Declared ahead because the question timer and ask refuse questions through it.
void answer_question(const CorePtr& core, const std::string& id, const PermissionDecision& decision);

// Example: 1500 ms gives "1" and "500", joined as "1.500", then trimmed to "1.5"; 250 ms gives
// "0.25"; 2000 ms gives "2". Adding 1000 before taking the last three digits keeps leading zeros,
// as in 1050 ms giving "1.05".
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto millis = limit.count();
    if (millis % 1000 == 0) return std::to_string(millis / 1000);
    std::string text = std::to_string(millis / 1000) + "." + std::to_string(1000 + millis % 1000).substr(1);
    while (text.back() == '0') text.pop_back();
    return text;
}

// The timer runs on the strand, so its expiry cannot interleave with an answer to the same
// question.
void start_question_timer(const CorePtr& core, const std::string& id) {
    auto timer = std::make_shared<AwaitableTimer>(core->strand);
    timer->expires_after(core->settings.permission_time_limit);
    core->open_questions[id].timer = timer;
    asio::co_spawn(core->strand, [core, id, timer]() -> asio::awaitable<void> {
        auto [error] = co_await timer->async_wait();
        // A cancelled timer, or a question already answered or cleared, does nothing; otherwise
        // the question is recorded as unanswered for the turn and refused with the time limit in
        // the reason.
        if (error || !core->open_questions.count(id)) co_return;
        core->turn.unanswered.push_back(id);
        answer_question(core, id, {false, "no answer came within " +
                                          seconds_text(core->settings.permission_time_limit) + " s"});
    }, asio::detached);
}

void ask(const CorePtr& core, const PermissionRequest& question) {
    if (!core->settings.caller_answers_permissions) {
        // The agent was not told to ask; one that asks anyway is refused at once rather
        // than left waiting.
        core->open_questions[question.id].request = question;
        answer_question(core, question.id, {false, "nobody answers permission questions here"});
        return;
    }
    // The question is made open and its timer started before the caller can see it in the list, so
    // an answer the caller gives at once finds it open.
    core->open_questions[question.id].request = question;
    start_question_timer(core, question.id);
    std::lock_guard lock(core->mutex);
    core->questions.push_back(question);
}

void start_turn(const CorePtr& core, const std::string& text);

// Questions of the ending turn are dropped and their timers cancelled, so a late answer to one
// reports that its turn ended. The finished outcome moves to the caller's list and a fresh one
// takes the next number.
void end_turn(const CorePtr& core) {
    core->turn_running = false;
    for (auto& [id, open] : core->open_questions) {
        if (open.timer) open.timer->cancel();
    }
    core->open_questions.clear();
    TurnOutcome ended = std::move(core->turn);
    core->turn = TurnOutcome{};
    core->turn.number = ended.number + 1;
    // Kept so the run's outcome can report the last completed turn's message and usage.
    core->last_final_message = ended.final_message;
    core->last_usage = ended.usage;
    {
        std::lock_guard lock(core->mutex);
        core->turns.push_back(std::move(ended));
    }
    // A closed conversation starts no queued turn; start_turn may itself end that turn at once and
    // recurse into here.
    if (!core->queued_messages.empty() && !core->closed) {
        std::string next = std::move(core->queued_messages.front());
        core->queued_messages.pop_front();
        start_turn(core, next);
    }
}

// Carries out what the protocol made of an input; false when the conversation must end.
void carry_out(const CorePtr& core, ProtocolOutput output) {
    // Order matters: lines go out before events are stored, questions are asked after their
    // events, and the turn ends last.
    write_lines(core, std::move(output.lines_to_write));
    if (!output.events.empty()) {
        for (const Event& event : core->log.append_values(output.events)) note_event(*core, event);
    }
    for (const PermissionRequest& question : output.permission_requests) ask(core, question);
    if (output.turn_ended) end_turn(core);
}

// Cancelling fires the watches drive_conversation registered, stopping the child and lifting the
// event stream's bound, so the reader ends.
void fail(const CorePtr& core, RunError error) {
    if (!core->pending_error) core->pending_error = std::move(error);
    core->shared->cancel.cancel();
}

// Used for queued messages: the protocol's error text becomes an internal error that ends the run,
// whereas send returns it to the caller.
void start_turn(const CorePtr& core, const std::string& text) {
    auto output = core->protocol->send_user_message(text);
    if (!output) {
        fail(core, RunError::internal(std::make_exception_ptr(std::runtime_error(output.error()))));
        return;
    }
    core->turn_running = true;
    carry_out(core, std::move(output).value());
}

void answer_question(const CorePtr& core, const std::string& id, const PermissionDecision& decision) {
    auto open = core->open_questions.find(id);
    // An unknown id, such as one already answered or timed out, does nothing.
    if (open == core->open_questions.end()) return;
    if (open->second.timer) open->second.timer->cancel();
    PermissionRequest request = std::move(open->second.request);
    core->open_questions.erase(open);
    auto output = core->protocol->answer_permission(request, decision);
    // Only an output the protocol produced is carried out.
    if (output) carry_out(core, std::move(output).value());
}

bool handle_line(const CorePtr& core, const LineResult& result) {
    // Incremented before the kind check so a failed read reports the number of the line that
    // failed.
    ++core->line_number;
    if (result.kind != LineResult::Kind::Line) {
        fail(core, RunError::decode(core->line_number, line_failure_text(result)));
        return false;
    }
    const std::string_view trimmed = trim_unicode_whitespace(result.line);
    // Whitespace-only lines are skipped but still counted.
    if (trimmed.empty()) return true;
    auto output = core->protocol->decode(trimmed);
    if (!output) {
        fail(core, RunError::decode(core->line_number, std::move(output).error(), std::string(trimmed)));
        return false;
    }
    carry_out(core, std::move(output).value());
    return true;
}

// Reads whole lines until the output ends, is cut, the run is cancelled or a line fails. When no
// complete line is buffered, it first flushes noted events to the stream and waits while the
// stream has no room, so a slow reader holds back reading the agent's output.
asio::awaitable<void> read_output(const CorePtr& core) {
    RunShared& shared = *core->shared;
    LineReader reader(core->child.stdout_pipe(), core->scan_max_bytes);
    for (;;) {
        if (shared.cancel.is_cancelled()) co_return;
        std::optional<LineResult> result = reader.try_next();
        if (!result) {
            stream_events(*core);
            if (core->child.output_cut()) co_return;
            while (!shared.events.has_room()) co_await shared.events.wait_for_room();
            co_await reader.fill();
            continue;
        }
        // A cut output ends reading without failing here.
        if (result->kind == LineResult::Kind::End || output_was_cut(*result, core->child)) co_return;
        if (!handle_line(core, *result)) co_return;
    }
}

// Precedence: a recorded failure, then a caller's close (cancelled only if a turn was still
// running), then cancellation, then the child's exit. A signalled exit reports code -1; a clean
// exit during a turn is an agent error carrying a reason taken from stderr.
std::optional<RunError> conversation_error(const Core& core, const ChildEnd& end) {
    if (core.pending_error) return core.pending_error;
    if (core.closed) {
        if (core.turn_running) return RunError::cancelled();
        return std::nullopt;
    }
    if (core.shared->cancel.is_cancelled()) return RunError::cancelled();
    if (!end.exit) return RunError::process(os_error_text(end.exit.error()));
    const ExitStatus& status = *end.exit;
    if (!status.success()) return RunError::exit(status.signaled ? -1 : status.code, end.stderr_text);
    if (core.turn_running) {
        return RunError::agent(agent_error_kind(core.agent),
                               std::string(agent_kind_text(core.agent)) + " ended the conversation during a turn")
            .with_reason(reason_from_stderr(end.stderr_text));
    }
    return std::nullopt;
}

asio::awaitable<void> drive_conversation(CorePtr core, std::string first_message) {
    const WallTime started_at = std::chrono::system_clock::now();
    RunShared& shared = *core->shared;
    // Cancellation stops the child and lifts the event stream's bound, so a reader waiting for
    // room is released; both watches are removed once the child has finished.
    const uint64_t cancel_watch = shared.cancel.on_cancel(core->child.stopper());
    const uint64_t bound_watch = shared.cancel.on_cancel([shared_ptr = core->shared] {
        shared_ptr->events.lift_bound();
    });
    core->turn.number = 1;
    // A failed open records an invalid-request error and cancels; reading still starts and returns
    // at its first cancellation check.
    auto opened = core->protocol->open(first_message);
    if (!opened) {
        fail(core, RunError::invalid_request(opened.error()));
    } else {
        core->turn_running = true;
        carry_out(core, std::move(opened).value());
    }

    // Exceptions from reading become the run's internal error instead of escaping the driver.
    std::exception_ptr read_failure;
    try {
        co_await read_output(core);
    } catch (...) {
        read_failure = std::current_exception();
    }
    if (read_failure) fail(core, RunError::internal(read_failure));
    // Set before anything else so writers and new lines stop while the child is finished.
    core->ended = true;
    // Cancelled so no question timer fires after the output has ended.
    for (auto& [id, open] : core->open_questions) {
        if (open.timer) open.timer->cancel();
    }
    // Pushes events noted since the last flush before the stream is finished.
    stream_events(*core);
    core->child.close_stdin();
    core->child.close_stdout();
    // Closing both pipes first lets the child see end of input before we wait for it.
    ChildEnd end = co_await core->child.finish();
    shared.cancel.remove(cancel_watch);
    shared.cancel.remove(bound_watch);
    // Temporary files are removed only after the child has ended.
    core->temp_files.clear();

    auto report = std::make_shared<RunReport>();
    report->error = conversation_error(*core, end);
    Outcome& outcome = report->outcome;
    outcome.run_id = core->run_id;
    outcome.thread_id = core->log.thread_id();
    // A turn cut short reports its own message when it got one; otherwise the last completed
    // turn's.
    outcome.final_message = core->turn_running && !core->turn.final_message.empty()
                                ? core->turn.final_message
                                : core->last_final_message;
    outcome.usage = core->last_usage;
    outcome.events = core->log.to_list();
    outcome.stderr_text = std::move(end.stderr_text);
    outcome.started_at = started_at;
    outcome.finished_at = std::chrono::system_clock::now();
    // The result is published before the stream finishes.
    shared.result.publish(std::move(report));
    shared.events.finish();
}

// Runs `step` on the strand and waits for its answer: the caller's steps and the
// driver's never run at the same time. Called from threads outside the runtime.
template <class Step>
auto on_strand(const CorePtr& core, Step step) -> decltype(step()) {
    // The step and promise are captured by reference, which holds because this thread blocks in
    // future.get until the posted step has run. An exception from the step is rethrown here.
    // Called on the strand itself, the wait would block the strand so the step could never run.
    std::promise<decltype(step())> answer;
    auto future = answer.get_future();
    asio::post(core->strand, [&answer, &step] {
        try {
            answer.set_value(step());
        } catch (...) {
            answer.set_exception(std::current_exception());
        }
    });
    return future.get();
}

}  // namespace

Conversation::Conversation(std::shared_ptr<detail::ConversationCore> core, SessionPtr session)
    : core_(std::move(core)), session_(std::move(session)) {}

// Posts a close, so a dropped handle still cancels the run.
Conversation::~Conversation() { close(); }

std::optional<std::string> Conversation::send(std::string text) {
    // In a process forked from the one that started it, the conversation is treated as closed
    // without touching the strand.
    if (core_->shared->inherited_through_fork()) return std::string("the conversation is closed");
    return on_strand(core_, [&]() -> std::optional<std::string> {
        if (core_->closed) return std::string("the conversation is closed");
        if (core_->ended) return std::string("the conversation has ended");
        // A message arriving while a turn runs, or while others wait, is queued behind them so
        // order is kept.
        if (core_->turn_running || !core_->queued_messages.empty()) {
            core_->queued_messages.push_back(std::move(text));
            return std::nullopt;
        }
        auto output = core_->protocol->send_user_message(text);
        // A protocol error here is returned to the caller and does not end the conversation.
        if (!output) return std::move(output).error();
        core_->turn_running = true;
        carry_out(core_, std::move(output).value());
        return std::nullopt;
    });
}

std::optional<std::string> Conversation::interrupt() {
    if (core_->shared->inherited_through_fork()) return std::string("the conversation is closed");
    return on_strand(core_, [&]() -> std::optional<std::string> {
        if (core_->closed) return std::string("the conversation is closed");
        if (core_->ended) return std::string("the conversation has ended");
        auto output = core_->protocol->interrupt();
        if (!output) return std::move(output).error();
        // Marks the turn outcome currently held as interrupted before the protocol's output is
        // carried out.
        core_->turn.interrupted = true;
        carry_out(core_, std::move(output).value());
        return std::nullopt;
    });
}

std::optional<std::string> Conversation::answer(const std::string& question_id, PermissionDecision decision) {
    if (core_->shared->inherited_through_fork()) return std::string("the conversation is closed");
    return on_strand(core_, [&]() -> std::optional<std::string> {
        // After the end or close there is nothing left to answer, so no error is returned.
        if (core_->ended || core_->closed) return std::nullopt;  // the question went with the agent
        if (!core_->open_questions.count(question_id)) {
            return "no open permission request " + question_id + " (answered, timed out or its turn ended)";
        }
        answer_question(core_, question_id, decision);
        return std::nullopt;
    });
}

std::vector<PermissionRequest> Conversation::take_questions() {
    std::lock_guard lock(core_->mutex);
    // Each question is handed out once: the list is left empty.
    return std::exchange(core_->questions, {});
}

// Each finished turn is handed out once: the list is left empty.
std::vector<TurnOutcome> Conversation::take_turns() {
    std::lock_guard lock(core_->mutex);
    return std::exchange(core_->turns, {});
}

void Conversation::close() {
    if (core_->shared->inherited_through_fork()) return;
    // Posted, not waited for: a handle released on any thread closes without blocking.
    asio::post(core_->strand, [core = core_] {
        // Closing drops queued messages and cancels, so conversation_error reports cancellation
        // only if a turn was still running.
        core->closed = true;
        core->queued_messages.clear();
        core->shared->cancel.cancel();
    });
}

Result<ConversationPtr> start_conversation(std::shared_ptr<const RunnerOptions> options, RunRequest request,
                                           ConversationSettings settings, EnvironmentSnapshot inherited_env) {
    // The protocol is made before spawning, so an agent it refuses fails without starting a
    // process.
    auto protocol = make_conversation_protocol(options->agent, request);
    if (!protocol) return std::move(protocol).error();
    // Without a caller's snapshot, the environment is read here.
    if (!inherited_env) inherited_env = snapshot_environment();
    // block_on waits for the coroutine, so the captured locals outlive it.
    return block_on([&]() -> asio::awaitable<Result<ConversationPtr>> {
        try {
            // Only Claude has a protocol today (make_conversation_protocol refused the others).
            auto spawned = spawn_agent(*options, request, std::move(inherited_env),
                                       [&](const std::optional<std::string>&, const EnvironmentEntries&,
                                           const EnvPairs&) {
                                           return build_claude_conversation_invocation(
                                               request, settings.caller_answers_permissions);
                                       });
            if (!spawned) co_return std::move(spawned).error();
            // The invocation's stdin text is the first message, taken out before spawned is moved
            // into the core and given to protocol->open by the driver.
            std::string first_message = std::move(spawned->invocation.stdin_text);
            auto session = std::make_shared<Session>(spawned->run_id, spawned->shared);
            auto core = std::make_shared<Core>(std::move(spawned).value(), std::move(protocol).value(),
                                               *options, request, settings);
            // If the driver throws, the completion handler publishes an internal error for the
            // run.
            asio::co_spawn(core->strand, drive_conversation(core, std::move(first_message)),
                           [core](std::exception_ptr error) {
                               if (error) publish_internal_error(*core->shared, core->run_id, error);
                           });
            co_return std::make_shared<Conversation>(std::move(core), std::move(session));
        } catch (...) {
            // Any exception while spawning or building the core becomes an internal error result.
            co_return RunError::internal(std::current_exception());
        }
    }());
}

}  // namespace velquin
