/*
 * Turns one line of Grok's streaming-json output into event values. decode_grok_stream_line reads
 * only the line's type first, then the rest of its fields into a GrokLine of views into the
 * document, and a GrokLineDecoding per line applies them to the run's GrokStreamState. Text and
 * thought pieces collect in that state across lines and become completed items only when a line of
 * another kind flushes them. So the one state must be passed to each line of the run, in order.
 */
#include "core/events/grok_stream.h"

#include <string_view>

#include "core/events/usage_reader.h"
#include "core/json/json.h"

namespace velquin {
namespace {

using Events = std::vector<EventValue>;

// The stop reason of a turn that did what it was asked. Any other (the program says
// Cancelled when a tool needs an approval that its permission mode does not give, and
// when the turn limit is reached) leaves the request undone.
constexpr std::string_view kEndTurn = "EndTurn";

// Views into the parsed document, valid only while that document lives.
struct GrokLine {
    std::string_view type;
    std::string_view data;     // text, thought
    std::string_view message;  // error
    std::string_view session_id;
    std::string_view stop_reason;
    Usage usage;
    std::optional<JsonValue> structured_output;  // null counts as absent
};

bool is_grok_type(std::string_view type) {
    return type == "text" || type == "thought" || type == "end" || type == "error" ||
           type == "max_turns_reached";
}

// Its usage counts input without the cached part, like Claude's; a missing total is the
// sum of the three.
bool read_grok_usage(JsonValue value, Usage& usage) {
    enum : uint8_t { kInput, kCacheRead, kCacheCreation, kOutput, kReasoning, kTotal };
    static constexpr JsonKey kKeys[] = {
        {"input_tokens", kInput},
        {"cache_read_input_tokens", kCacheRead},
        {"cache_creation_input_tokens", kCacheCreation},
        {"output_tokens", kOutput},
        {"reasoning_tokens", kReasoning},
        {"total_tokens", kTotal},
    };
    bool has_total = false;
    const bool ok = value.read_record("GrokUsage", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kInput: return v.read_int64(usage.input_tokens);
            case kCacheRead: return v.read_int64(usage.cached_input_tokens);
            case kCacheCreation: return v.read_int64(usage.cache_creation_input_tokens);
            case kOutput: return v.read_int64(usage.output_tokens);
            case kReasoning: return v.read_int64(usage.reasoning_output_tokens);
            // The only key left here is total_tokens.
            default: has_total = true; return v.read_int64(usage.total_tokens);
        }
    });
    // With no total, e.g. input 100, cache read 20 and output 5 give 125; cache creation is not
    // part of that sum.
    if (ok && !has_total) {
        usage.total_tokens = saturating_add(
            saturating_add(usage.input_tokens, usage.cached_input_tokens), usage.output_tokens);
    }
    return ok;
}

// Only the type is read first: a line of another dialect must not fail on keys that
// mean something else there.
bool read_type(JsonValue root, std::string_view& type) {
    static constexpr JsonKey kKeys[] = {{"type", 0}};
    return root.read_record("GrokLine", kKeys,
                            [&](uint8_t, JsonValue v) { return v.read_string_view(type); });
}

bool read_grok_line(JsonValue root, GrokLine& line) {
    enum : uint8_t { kData, kMessage, kSessionId, kStopReason, kUsage, kModelUsage, kStructured };
    static constexpr JsonKey kKeys[] = {
        {"data", kData},
        {"message", kMessage},
        {"sessionId", kSessionId},
        {"stopReason", kStopReason},
        {"usage", kUsage},
        {"modelUsage", kModelUsage},
        {"structuredOutput", kStructured},
    };
    return root.read_record("GrokLine", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kData: return v.read_string_view(line.data);
            case kMessage: return v.read_string_view(line.message);
            case kSessionId: return v.read_string_view(line.session_id);
            case kStopReason: return v.read_string_view(line.stop_reason);
            case kUsage: return read_grok_usage(v, line.usage);
            case kModelUsage: return read_model_usage_map(v, line.usage.model_usage);
            default:
                // A null structuredOutput leaves the optional empty, so end_turn keeps the
                // streamed text.
                if (!v.is_null()) line.structured_output = v;
                return true;
        }
    });
}

class GrokLineDecoding {
public:
    // Holds references to its arguments and must not outlive the call; thread_id_ is a copy, so an
    // id learned from an end line reaches only this line's events.
    GrokLineDecoding(GrokStreamState& state, const SharedText& line, const SharedText& run_id,
                     const SharedText& thread_id, const GrokLine& wire)
        : state_(state), line_(line), run_id_(run_id), thread_id_(thread_id), wire_(wire) {}

    Events decode() {
        const std::string_view type = wire_.type;
        if (type == "text") {
            // A text piece first flushes pending thought, so an earlier thought becomes its own
            // reasoning item ahead of the message; a thought piece does the same to pending text.
            flush_thought();
            state_.pending_text += wire_.data;
        } else if (type == "thought") {
            flush_text();
            state_.pending_thought += wire_.data;
        } else if (type == "max_turns_reached") {
            // No event here; the flag makes a later end with a stop reason other than EndTurn fail
            // with "max turns reached".
            state_.max_turns_reached = true;
        } else if (type == "error") {
            // Pending pieces are flushed first, so their items come before the error event.
            flush_all();
            emit(ErrorEvent{std::string(wire_.message)});
        } else {
            // Only "end" reaches here, as decode_grok_stream_line passes on no other type.
            end_turn();
        }
        // Every line shows up as an event, so its raw text is kept in order.
        if (events_.empty()) emit(OtherEvent{});
        return std::move(events_);
    }

private:
    void end_turn() {
        if (!wire_.session_id.empty()) {
            // Set before emitting, so ThreadStarted and every later event of this line carry the
            // session id.
            thread_id_ = line_.slice(wire_.session_id);
            emit(ThreadStarted{std::string(wire_.session_id)});
        }
        // With an output schema the final message is the value the program checked,
        // as compact JSON, rather than the text the model streamed.
        if (wire_.structured_output) {
            // Replaces the pending text: anything streamed before is dropped in favour of the
            // value's raw JSON.
            state_.pending_text.assign(wire_.structured_output->raw());
        }
        // Thought before text, so the reasoning item precedes the message item, and both precede
        // the turn event.
        flush_all();
        // A missing stop reason counts as success; any other, e.g. "Cancelled", emits TurnFailed.
        if (wire_.stop_reason.empty() || wire_.stop_reason == kEndTurn) {
            emit(TurnCompleted{wire_.usage});
        } else {
            emit(TurnFailed{wire_.usage, failure_text()});
        }
    }

    std::string failure_text() const {
        if (state_.max_turns_reached) return "max turns reached";
        return "the turn ended with stop reason " + std::string(wire_.stop_reason) +
               " (a tool call that the permission mode does not allow ends it so)";
    }

    void flush_all() {
        flush_thought();
        flush_text();
    }

    void flush_text() { flush(state_.pending_text, ItemType::AgentMessage); }
    void flush_thought() { flush(state_.pending_thought, ItemType::Reasoning); }

    void flush(std::string& pending, ItemType kind) {
        // Empty pending text makes no item, so repeated flushes emit nothing extra.
        if (pending.empty()) return;
        Item item;
        // One counter for the whole run: the first item is "grok_item_0", the next "grok_item_1",
        // message or reasoning alike.
        item.id = "grok_item_" + std::to_string(state_.items++);
        item.kind = kind;
        item.type = item_type_text(kind);
        item.status = item_status::completed();
        item.text = SharedText(pending);
        // The item's raw text is the line that caused the flush, not the lines that carried its
        // pieces.
        item.raw = line_;
        // Cleared after the item has taken its text, so the next pieces start a new item.
        pending.clear();
        emit(ItemCompleted{std::move(item)});
    }

    void emit(EventPayload payload) {
        EventValue& event =
            events_.emplace_back(make_event(std::move(payload), std::string(wire_.type)));
        event.run_id = run_id_;
        event.thread_id = thread_id_;
        event.raw = line_;
    }

    GrokStreamState& state_;
    const SharedText& line_;
    const SharedText& run_id_;
    SharedText thread_id_;
    const GrokLine& wire_;
    Events events_;
};

}  // namespace

std::optional<Result<Events, std::string>> decode_grok_stream_line(
    GrokStreamState& state, const JsonDocument& document, const SharedText& line,
    const SharedText& run_id, const SharedText& thread_id) {
    GrokLine wire;
    // A line whose type is missing or none of the five Grok types returns nullopt for the
    // message-shaped decoder; only then are the other keys read, and a wrong value type among them
    // fails the line.
    if (!read_type(document.root(), wire.type) || !is_grok_type(wire.type)) return std::nullopt;
    if (!read_grok_line(document.root(), wire)) return Result<Events, std::string>(document.error());
    return GrokLineDecoding(state, line, run_id, thread_id, wire).decode();
}

}  // namespace velquin
