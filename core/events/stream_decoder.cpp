/*
 * Decodes one line of Claude's stream-json output, or Grok's message-shaped lines, into event
 * values. decode_stream_line builds a StreamLineDecoding that parses the line, tries the Grok
 * streaming-json decoder first when the state is for Grok, then reads the wire event and
 * dispatches on its type. The StreamDecoderState carries what spans lines: tool calls waiting for
 * their results, block counters per message id that assistant lines and partial deltas both number
 * from, and the last assistant text, which a result line must not repeat.
 */
#include "core/events/stream_decoder.h"

#include <optional>

#include "core/events/stream_wire.h"
#include "core/events/tool_item.h"
#include "core/events/usage_reader.h"
#include "core/json/json.h"

namespace velquin {
namespace {

using Events = std::vector<EventValue>;

// {"a", "b"} gives "a; b"; no errors give "".
std::string joined_errors(const std::vector<std::string_view>& errors) {
    std::string joined;
    for (std::string_view error : errors) {
        if (!joined.empty()) joined += "; ";
        joined += error;
    }
    return joined;
}

// The decoding of one line; every event it emits shares the line's run id, thread id and
// raw text.
class StreamLineDecoding {
public:
    StreamLineDecoding(StreamDecoderState& state, const SharedText& line, const SharedText& run_id,
                const SharedText& thread_id)
        : state_(state), line_(line), run_id_(run_id), thread_id_(thread_id) {}

    // On failure the events gathered so far are dropped, but state changes already made, such as a
    // recorded tool call or an advanced counter, remain.
    Result<Events, std::string> decode(JsonParseMode mode) {
        JsonDocument document(line_.view(), mode);
        if (!document.ok()) return document.error();
        if (state_.grok) {
            auto grok = decode_grok_stream_line(state_.grok_stream, document, line_, run_id_,
                                                thread_id_);
            // nullopt means the type is not a Grok streaming type, and the line is read as
            // message-shaped below.
            if (grok) return std::move(*grok);
        }
        if (!read_stream_event(document.root(), wire_)) return document.error();
        if (wire_.type.empty()) return std::string("missing event type");
        // Set before any emit, so every event of this line carries the session id; the copy is
        // local and does not reach later lines.
        if (!wire_.session_id.empty()) thread_id_ = line_.slice(wire_.session_id);

        const std::string_view type = wire_.type;
        if (type == "system" && wire_.subtype == "init") {
            emit(ThreadStarted{std::string(wire_.session_id)});
            emit(TurnStarted{});
        } else if (type == "assistant" || type == "user") {
            if (!read_line_message() || !decode_content(type == "user")) {
                return document.error();
            }
            // A line that yields nothing (no message, non-array content, only unused blocks) still
            // appears as one OtherEvent.
            if (events_.empty()) emit(OtherEvent{});
        } else if (type == "result") {
            decode_result();
        } else if (type == "stream_event" && wire_.event) {
            if (!decode_partial(*wire_.event)) return document.error();
            if (events_.empty()) emit(OtherEvent{});
        } else {
            emit(OtherEvent{});
        }
        return std::move(events_);
    }

private:
    void emit(EventPayload payload) {
        EventValue& event = events_.emplace_back(make_event(std::move(payload), std::string(wire_.type)));
        event.run_id = run_id_;
        event.thread_id = thread_id_;
        event.raw = line_;
    }

    // The message of an assistant or user line must be an object (or null, or absent).
    bool read_line_message() {
        // An absent or null message leaves message_ empty, and decode_content then emits nothing.
        if (!wire_.message) return true;
        return read_message(*wire_.message, message_.emplace());
    }

    // Content is used only when it is an array of blocks; a block that does not read
    // fails the line.
    bool decode_content(bool from_user) {
        if (!message_ || !message_->content) return true;
        const JsonValue content = *message_->content;
        // String or other non-array content is skipped without failing the line.
        if (content.type() != JsonType::Array) return true;
        return content.read_array([&](JsonValue element) {
            WireBlock block;
            if (!read_block(element, block)) return false;
            // On a user line every block must still read, but only tool_result blocks are used.
            if (from_user) {
                if (block.type == "tool_result") complete_tool(block, line_.slice(element.raw()), true);
            } else {
                assistant_block(block, line_.slice(element.raw()));
            }
            return true;
        });
    }

    void assistant_block(const WireBlock& block, const SharedText& raw) {
        const std::string_view type = block.type;
        if (type == "text") {
            // Kept so a result line whose text equals it is not reported as a second message.
            state_.last_text = block.text;
            emit(ItemCompleted{numbered_item("agent_message", block.text, raw)});
        } else if (type == "thinking") {
            emit(ItemCompleted{numbered_item("reasoning", block.thinking, raw)});
        } else if (type == "tool_use" || type == "server_tool_use") {
            Item item = start_tool_item(block, raw, state_.grok);
            // A second tool_use with the same id replaces the pending one, which is then never
            // completed.
            state_.pending_tools.insert_or_assign(std::string(block.id), item);
            emit(ItemStarted{std::move(item)});
        } else if (type == "web_search_tool_result") {
            // This result comes in the assistant line itself, hence from_user false.
            complete_tool(block, raw, false);
        }
    }

    // A stream_event line: a piece of a text or thinking block becomes an item.delta of
    // the item its assistant line will complete. Its id is numbered as numbered_item
    // numbers the block, which Claude Code writes in an assistant line of its own.
    bool decode_partial(JsonValue value) {
        WirePartialEvent partial;
        if (!read_partial_event(value, partial)) return false;
        PartialBlocks& blocks = state_.partial;
        if (partial.type == "message_start") {
            blocks.message_id = std::string(partial.message_id);
            // Resumes from the counter numbered_item uses for this message id, so a delta's id
            // matches the item its assistant line will complete: with counter 2 for "m1", the
            // first block started gets "m1_2".
            blocks.next_number = state_.block_counters[blocks.message_id];
            blocks.by_index.clear();
        } else if (partial.type == "content_block_start") {
            const ItemType kind = partial.block_type == "text"       ? ItemType::AgentMessage
                                  : partial.block_type == "thinking" ? ItemType::Reasoning
                                                                     : ItemType::Other;
            // Tool-use and other blocks get no entry, so their deltas are ignored below.
            if (kind == ItemType::Other) return true;
            const std::string prefix = blocks.message_id.empty() ? std::string("block") : blocks.message_id;
            blocks.by_index[partial.index] = {SharedText(prefix + '_' + std::to_string(blocks.next_number++)), kind};
        } else if (partial.type == "content_block_delta" && partial.delta_text) {
            auto open = blocks.by_index.find(partial.index);
            // A delta for an index with no open text or thinking block is ignored, not an error.
            if (open == blocks.by_index.end()) return true;
            Item item;
            item.id = open->second.item_id;
            item.kind = open->second.kind;
            item.type = item_type_text(item.kind);
            item.status = item_status::in_progress();
            // A delta text that does not read fails the whole line.
            if (!partial.delta_text->read_shared(item.text, line_)) return false;
            item.raw = line_;
            emit(ItemDelta{std::move(item)});
        }
        return true;
    }

    // Text and thinking items are numbered per message id, across lines:
    // "<message id>_<n>", or "block_<n>" when the message has no id.
    Item numbered_item(const char* type, std::string_view text, const SharedText& raw) {
        // message_ is set here: this is reached only through decode_content, which returns early
        // without a message.
        const std::string_view message_id = message_->id;
        // Two assistant lines for "msg_1" with one text block each give "msg_1_0", then "msg_1_1";
        // messages without an id share the "block_" counter.
        uint64_t& counter = state_.block_counters[std::string(message_id)];
        Item item;
        item.id = (message_id.empty() ? std::string("block") : std::string(message_id)) + '_' +
                  std::to_string(counter++);
        item.kind = classify_item_type(type);
        item.type = item_type_text(item.kind);
        item.status = item_status::completed();
        item.text = raw.slice(text);
        item.raw = raw;
        return item;
    }

    // A result for an unknown tool-use id is ignored.
    void complete_tool(const WireBlock& block, const SharedText& raw, bool from_user) {
        // Unknown ids are ignored; the entry is erased before completion, so a second result for
        // the same id is ignored too.
        auto pending = state_.pending_tools.find(std::string(block.tool_use_id));
        if (pending == state_.pending_tools.end()) return;
        Item item = std::move(pending->second);
        state_.pending_tools.erase(pending);
        complete_tool_item(item, ToolResultSource{block, raw, from_user, wire_.tool_use_result,
                                                  state_.grok});
        emit(ItemCompleted{std::move(item)});
    }

    Usage result_usage() const {
        Usage usage;
        usage.input_tokens = wire_.usage.input_tokens;
        usage.cached_input_tokens = wire_.usage.cache_read_input_tokens;
        usage.cache_creation_input_tokens = wire_.usage.cache_creation_input_tokens;
        usage.output_tokens = wire_.usage.output_tokens;
        usage.total_cost_usd = wire_.total_cost_usd;
        usage.model_usage = wire_.model_usage;
        int64_t total = 0;
        // Without per-model usage the total is the four top-level counts, e.g. input 10, output 5,
        // cache read 100 and cache creation 20 give 135; with it, the sum runs over each model's
        // four counts instead.
        if (usage.model_usage.empty()) {
            for (int64_t count : {usage.input_tokens, usage.output_tokens, usage.cached_input_tokens,
                                  usage.cache_creation_input_tokens}) {
                total = saturating_add(total, count);
            }
        } else {
            for (const auto& [model, entry] : usage.model_usage) {
                for (int64_t count : {entry.input_tokens, entry.output_tokens,
                                      entry.cache_read_input_tokens,
                                      entry.cache_creation_input_tokens}) {
                    total = saturating_add(total, count);
                }
            }
        }
        usage.total_tokens = total;
        return usage;
    }

    std::string failure_text() const {
        // The result text first, then the joined errors, then a fixed text naming the agent.
        if (!wire_.result.empty()) return std::string(wire_.result);
        if (!wire_.errors.empty()) return joined_errors(wire_.errors);
        return state_.grok ? "grok run failed" : "claude run failed";
    }

    void decode_result() {
        if (wire_.is_error) {
            // A failed result emits no message item, even when it has a result text.
            emit(TurnFailed{result_usage(), failure_text()});
            return;
        }
        // A final text that repeats the last assistant text is not reported twice.
        if (!wire_.result.empty() && wire_.result != state_.last_text) {
            Item item;
            // Every result item shares the one id "result".
            static const SharedText kResultId("result");
            item.id = kResultId;
            item.kind = ItemType::AgentMessage;
            item.type = item_type_text(item.kind);
            item.status = item_status::completed();
            item.text = line_.slice(wire_.result);
            item.raw = line_;
            emit(ItemCompleted{std::move(item)});
        }
        emit(TurnCompleted{result_usage()});
    }

    StreamDecoderState& state_;
    const SharedText& line_;
    const SharedText& run_id_;
    SharedText thread_id_;
    StreamWireEvent wire_;
    std::optional<WireMessage> message_;  // read on assistant and user lines only
    Events events_;
};

}  // namespace

std::string stream_result_errors(std::string_view line) {
    StreamWireEvent wire;
    std::string errors;
    read_json(line, [&](JsonValue root) {
        // Only a result line gives errors; a line that fails to parse or read gives "".
        if (read_stream_event(root, wire) && wire.type == "result") errors = joined_errors(wire.errors);
        return true;
    });
    return errors;
}

Result<std::vector<EventValue>, std::string> decode_stream_line(
    StreamDecoderState& state, const SharedText& line, const SharedText& run_id,
    const SharedText& thread_id, JsonParseMode mode) {
    // The decoding holds references to these arguments and lives only for this call.
    return StreamLineDecoding(state, line, run_id, thread_id).decode(mode);
}

}  // namespace velquin
