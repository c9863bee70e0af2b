/*
 * Reads one JSON line of the Claude/Grok stream, and its nested pieces, into the view-based
 * records of stream_wire.h. Each reader pairs a static key table with a switch on the matched
 * key's small enum id. read_stream_event reads the top level but keeps message, event and
 * tool_use_result as raw JsonValues, so a caller reads them later with read_message,
 * read_partial_event and read_block as the line's type calls for. tool_input_of then pulls the
 * command and path strings out of a block's input. Strings are stored as string_views, so the JSON
 * document must outlive every record filled here.
 */
#include "core/events/stream_wire.h"

#include "core/events/usage_reader.h"

namespace velquin {
namespace {

// Turns a JSON null into an empty optional, so later code tests only presence; any non-null value,
// of whatever type, is kept as it is.
std::optional<JsonValue> unless_null(JsonValue value) {
    if (value.is_null()) return std::nullopt;
    return value;
}

// Reads the four snake_case token counts of a line's usage object; keys that are absent leave the
// WireUsage defaults of 0.
bool read_wire_usage(JsonValue value, WireUsage& usage) {
    enum : uint8_t { kInput, kCacheCreation, kCacheRead, kOutput };
    static constexpr JsonKey kKeys[] = {
        {"input_tokens", kInput},
        {"cache_creation_input_tokens", kCacheCreation},
        {"cache_read_input_tokens", kCacheRead},
        {"output_tokens", kOutput},
    };
    // The enum ids are also the switch labels; default catches kOutput, the only id left, so a new
    // key needs a case of its own.
    return value.read_record("WireUsage", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kInput: return v.read_int64(usage.input_tokens);
            case kCacheCreation: return v.read_int64(usage.cache_creation_input_tokens);
            case kCacheRead: return v.read_int64(usage.cache_read_input_tokens);
            default: return v.read_int64(usage.output_tokens);
        }
    });
}

}  // namespace

// Fills event from one top-level line; each field's lambda result is what read_record receives for
// that field.
bool read_stream_event(JsonValue value, StreamWireEvent& event) {
    enum : uint8_t {
        kType, kSubtype, kSessionId, kMessage, kResult, kIsError, kErrors, kUsage, kCost,
        kModelUsage, kToolUseResult, kEvent
    };
    static constexpr JsonKey kKeys[] = {
        {"type", kType},
        {"subtype", kSubtype},
        {"session_id", kSessionId},
        {"message", kMessage},
        {"result", kResult},
        {"is_error", kIsError},
        {"errors", kErrors},
        {"usage", kUsage},
        {"total_cost_usd", kCost},
        {"modelUsage", kModelUsage},
        {"tool_use_result", kToolUseResult},
        {"event", kEvent},
    };
    return value.read_record("WireEvent", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            // A null type is accepted and leaves type empty, following the rule that null and ""
            // both mean missing; result below is treated the same way.
            case kType: return v.is_null() || v.read_string_view(event.type);
            case kSubtype: return v.read_string_view(event.subtype);
            case kSessionId: return v.read_string_view(event.session_id);
            // Kept raw because only assistant and user lines hold a message object, and
            // read_message reads it later.
            case kMessage: event.message = unless_null(v); return true;
            case kResult: return v.is_null() || v.read_string_view(event.result);
            case kIsError: return v.read_bool(event.is_error);
            case kErrors:
                // Each array element first appends an empty view and is then read into that slot,
                // so errors keeps the array's order.
                return v.read_array([&](JsonValue error) {
                    return error.read_string_view(event.errors.emplace_back());
                });
            case kUsage: return read_wire_usage(v, event.usage);
            case kCost: return v.read_number(event.total_cost_usd);
            case kModelUsage: return read_model_usage_map(v, event.model_usage);
            case kToolUseResult: event.tool_use_result = unless_null(v); return true;
            // default is kEvent: the stream_event payload, which read_partial_event reads later.
            default: event.event = unless_null(v); return true;
        }
    });
}

namespace {

// From message_start's message object only the id is taken, into message_id.
bool read_partial_message(JsonValue value, WirePartialEvent& event) {
    enum : uint8_t { kId };
    static constexpr JsonKey kKeys[] = {{"id", kId}};
    return value.read_record("PartialMessage", kKeys,
                             [&](uint8_t, JsonValue v) { return v.read_string_view(event.message_id); });
}

bool read_partial_block(JsonValue value, WirePartialEvent& event) {
    enum : uint8_t { kType };
    static constexpr JsonKey kKeys[] = {{"type", kType}};
    return value.read_record("PartialBlock", kKeys,
                             [&](uint8_t, JsonValue v) { return v.read_string_view(event.block_type); });
}

bool read_partial_delta(JsonValue value, WirePartialEvent& event) {
    enum : uint8_t { kType, kText };
    // text and thinking share kText, so both a text_delta and a thinking_delta land in delta_text.
    static constexpr JsonKey kKeys[] = {{"type", kType}, {"text", kText}, {"thinking", kText}};
    return value.read_record("PartialDelta", kKeys, [&](uint8_t field, JsonValue v) {
        if (field == kType) return v.read_string_view(event.delta_type);
        // Stored raw, null included; the caller decides how to read the string.
        event.delta_text = v;
        return true;
    });
}

}  // namespace

// The helpers all write into the same WirePartialEvent, so one call fills type plus whichever of
// message_id, index, block_type and the delta fields the line carries; index stays -1 when it is
// absent.
bool read_partial_event(JsonValue value, WirePartialEvent& event) {
    enum : uint8_t { kType, kMessage, kIndex, kBlock, kDelta };
    static constexpr JsonKey kKeys[] = {
        {"type", kType},   {"message", kMessage}, {"index", kIndex},
        {"content_block", kBlock}, {"delta", kDelta},
    };
    return value.read_record("PartialEvent", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kType: return v.read_string_view(event.type);
            case kMessage: return read_partial_message(v, event);
            case kIndex: return v.read_int64(event.index);
            case kBlock: return read_partial_block(v, event);
            // default is kDelta.
            default: return read_partial_delta(v, event);
        }
    });
}

bool read_message(JsonValue value, WireMessage& message) {
    enum : uint8_t { kId, kContent };
    static constexpr JsonKey kKeys[] = {{"id", kId}, {"content", kContent}};
    return value.read_record("WireMessage", kKeys, [&](uint8_t field, JsonValue v) {
        if (field == kId) return v.read_string_view(message.id);
        // content is kept raw, with null counting as absent, for the caller to walk.
        message.content = unless_null(v);
        return true;
    });
}

bool read_block(JsonValue value, WireBlock& block) {
    enum : uint8_t { kType, kId, kText, kName, kThinking, kToolUseId, kInput, kContent, kIsError };
    static constexpr JsonKey kKeys[] = {
        {"type", kType},
        {"id", kId},
        {"text", kText},
        {"name", kName},
        {"thinking", kThinking},
        {"tool_use_id", kToolUseId},
        {"input", kInput},
        {"content", kContent},
        {"is_error", kIsError},
    };
    return value.read_record("WireBlock", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kType: return v.read_string_view(block.type);
            case kId: return v.read_string_view(block.id);
            case kText: return v.read_string_view(block.text);
            case kName: return v.read_string_view(block.name);
            case kThinking: return v.read_string_view(block.thinking);
            case kToolUseId: return v.read_string_view(block.tool_use_id);
            // input and content stay raw: input goes to tool_input_of and content to
            // tool_result_text.
            case kInput: block.input = unless_null(v); return true;
            case kContent: block.content = unless_null(v); return true;
            default: return v.read_bool(block.is_error);
        }
    });
}

// An absent input gives all-empty fields without any reading.
WireToolInput tool_input_of(const std::optional<JsonValue>& input) {
    if (!input) return {};
    enum : uint8_t { kCommand, kFilePath, kNotebookPath, kTargetFile, kPath };
    static constexpr JsonKey kKeys[] = {
        {"command", kCommand},
        {"file_path", kFilePath},
        {"notebook_path", kNotebookPath},
        {"target_file", kTargetFile},
        {"path", kPath},
    };
    WireToolInput fields;
    // targets is indexed by the enum id, so its order must match kCommand..kPath; a key added to
    // kKeys without a slot here would index past the array.
    std::string_view* targets[] = {&fields.command, &fields.file_path, &fields.notebook_path,
                                   &fields.target_file, &fields.path};
    bool readable = input->read_record("WireToolInput", kKeys, [&](uint8_t field, JsonValue v) {
        return v.read_string_view(*targets[field]);
    });
    // A single failed field discards all of them, so a record with a non-string command also loses
    // its file_path.
    return readable ? fields : WireToolInput{};
}

}  // namespace velquin
