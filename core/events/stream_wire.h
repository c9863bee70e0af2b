// The records of Claude/Grok stream lines, read by key from a line's JSON document.
// String fields are views into that document and live as long as it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/events/event.h"
#include "core/json/json_value.h"

namespace velquin {

// One content block of an assistant or user message.
struct WireBlock {
    std::string_view type;
    std::string_view id;
    std::string_view text;
    std::string_view name;
    std::string_view thinking;
    std::string_view tool_use_id;
    std::optional<JsonValue> input;    // null counts as absent
    std::optional<JsonValue> content;  // null counts as absent
    bool is_error = false;
};

struct WireMessage {
    std::string_view id;
    std::optional<JsonValue> content;  // null counts as absent
};

struct WireUsage {
    int64_t input_tokens = 0;
    int64_t cache_creation_input_tokens = 0;
    int64_t cache_read_input_tokens = 0;
    int64_t output_tokens = 0;
};

// One line of the stream.
struct StreamWireEvent {
    std::string_view type;  // null and "" both mean missing
    std::string_view subtype;
    std::string_view session_id;
    // Left unread here: only assistant and user lines carry a message object, which
    // read_message reads. Other lines may put anything under the key (Claude Code's
    // permission_denied system line has a text), so it must not fail them.
    std::optional<JsonValue> message;  // null counts as absent
    std::string_view result;             // null counts as ""
    bool is_error = false;
    std::vector<std::string_view> errors;
    WireUsage usage;
    double total_cost_usd = 0.0;
    std::unordered_map<std::string, ModelUsage> model_usage;
    std::optional<JsonValue> tool_use_result;  // null counts as absent
    // A stream_event line's Messages API event (--include-partial-messages); left unread
    // here, as read_partial_event reads it.
    std::optional<JsonValue> event;  // null counts as absent
};

// The Messages API event of a stream_event line, as far as text deltas need it: which
// message starts, which block starts at which index, and the text a delta adds.
struct WirePartialEvent {
    std::string_view type;        // message_start, content_block_start, content_block_delta...
    std::string_view message_id;  // message_start: the message's id
    int64_t index = -1;           // content_block_start and _delta: the block's index
    std::string_view block_type;  // content_block_start: "text", "thinking", "tool_use"...
    std::string_view delta_type;  // content_block_delta: "text_delta", "thinking_delta"...
    std::optional<JsonValue> delta_text;  // the delta's "text" or "thinking" string
};

// The input of a tool use; every field is "" when the input is absent or unreadable.
struct WireToolInput {
    std::string_view command;
    std::string_view file_path;
    std::string_view notebook_path;
    std::string_view target_file;
    std::string_view path;
};

bool read_stream_event(JsonValue value, StreamWireEvent& event);
bool read_message(JsonValue value, WireMessage& message);
bool read_partial_event(JsonValue value, WirePartialEvent& event);
bool read_block(JsonValue value, WireBlock& block);
WireToolInput tool_input_of(const std::optional<JsonValue>& input);

}  // namespace velquin
