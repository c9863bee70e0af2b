/*
 * Speaks a line-based JSON control protocol with an agent process. User messages and interrupts go
 * out as single JSON lines, and each incoming line is either read here as a control request or
 * response, or handed to the shared stream decoder. Two flags, turn_running_ and interrupt_sent_,
 * gate start_turn and interrupt; decode clears both when the decoder yields a completed or failed
 * turn. Permission questions are recorded by request id in open_questions_ during decode, so
 * answer_permission only answers ids that arrived and were not yet answered. Control requests of
 * any other subtype are refused at once with an error control_response.
 */
#include "core/conversation/claude_conversation_protocol.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json/json.h"

namespace velquin {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passing the length lets a string_view that is not null-terminated be written as a JSON string.
void write_string(Writer& writer, std::string_view text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// GetSize gives the length, so the copy does not depend on a terminating null.
std::string text_of(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The writer escapes the text as a JSON string value. No newline is appended, so line framing is
// left to whoever writes the line out.
std::string user_message_line(std::string_view text) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String("user");
    writer.Key("message");
    writer.StartObject();
    writer.Key("role");
    writer.String("user");
    writer.Key("content");
    write_string(writer, text);
    writer.EndObject();
    writer.EndObject();
    return text_of(buffer);
}

// The request_id is our own, made by interrupt(); the agent's acknowledgement carries it back.
std::string interrupt_line(std::string_view request_id) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String("control_request");
    writer.Key("request_id");
    write_string(writer, request_id);
    writer.Key("request");
    writer.StartObject();
    writer.Key("subtype");
    writer.String("interrupt");
    writer.EndObject();
    writer.EndObject();
    return text_of(buffer);
}

// {"type":"control_response","response":{"subtype":..., "request_id":..., <rest>}}
template <class WriteRest>
std::string control_response_line(std::string_view subtype, std::string_view request_id,
                                  WriteRest&& write_rest) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String("control_response");
    writer.Key("response");
    writer.StartObject();
    writer.Key("subtype");
    write_string(writer, subtype);
    writer.Key("request_id");
    write_string(writer, request_id);
    // write_rest adds members to the inner "response" object after subtype and request_id, so it
    // must write only complete key/value pairs.
    write_rest(writer);
    writer.EndObject();
    writer.EndObject();
    return text_of(buffer);
}

// An allow gives the tool its input unchanged: the agent takes "updatedInput" as the
// input to run the tool with, and refuses an allow without it.
std::string permission_answer_line(const PermissionRequest& request, const PermissionDecision& decision) {
    // On success the decision is nested one level further, as response.response, next to the
    // request id of the question.
    return control_response_line("success", request.id, [&](Writer& writer) {
        writer.Key("response");
        writer.StartObject();
        writer.Key("behavior");
        writer.String(decision.allow ? "allow" : "deny");
        if (decision.allow) {
            writer.Key("updatedInput");
            // Empty arguments become "{}", so an allow always carries an object. RawValue writes
            // the arguments as already-encoded JSON, so the input the agent sent is echoed as it
            // came.
            const std::string_view input =
                request.arguments.empty() ? std::string_view("{}") : std::string_view(request.arguments);
            writer.RawValue(input.data(), input.size(), rapidjson::kObjectType);
        } else {
            writer.Key("message");
            // A denial always carries a message: the caller's reason, or a fixed text when the
            // reason is empty.
            write_string(writer, decision.reason.empty() ? "denied by the caller" : decision.reason);
        }
        writer.EndObject();
    });
}

// An error response carries only the error text next to the request id, with no nested decision.
std::string refusal_line(std::string_view request_id, std::string_view error) {
    return control_response_line("error", request_id, [&](Writer& writer) {
        writer.Key("error");
        write_string(writer, error);
    });
}

// The parts of a control request line this protocol reads.
struct WireControlRequest {
    // type and subtype are views into the parsed document and are only valid while decode's
    // JsonDocument lives. permission_request_of copies what it keeps into strings.
    std::string_view type;
    std::string request_id;
    std::string_view subtype;
    std::string tool_name;
    std::string input;  // raw JSON
    std::string description;
    std::string decision_reason;
    std::string blocked_path;
    // Filled only when "input" is an object whose "command" member is a string; otherwise it stays
    // empty.
    std::string command;
};

// Reads the inner "request" object. Fields of the wrong type are skipped rather than failing,
// except subtype and tool_name, whose readers decide.
bool read_request_body(JsonValue value, WireControlRequest& wire) {
    enum : uint8_t { kSubtype, kToolName, kInput, kDescription, kReason, kBlockedPath };
    static constexpr JsonKey kKeys[] = {
        {"subtype", kSubtype},         {"tool_name", kToolName},
        {"input", kInput},             {"description", kDescription},
        {"decision_reason", kReason},  {"blocked_path", kBlockedPath},
    };
    return value.read_record("ControlRequest", kKeys, [&](uint8_t field, JsonValue v) {
        // A null member counts as absent and leaves its field at its default.
        if (v.is_null()) return true;
        switch (field) {
            case kSubtype: return v.read_string_view(wire.subtype);
            case kToolName: return v.read_string(wire.tool_name);
            case kInput: {
                // The raw text is kept whatever the input's type. Only an object is searched
                // further for a command.
                wire.input = std::string(v.raw());
                if (v.type() != JsonType::Object) return true;
                enum : uint8_t { kCommand };
                static constexpr JsonKey kInputKeys[] = {{"command", kCommand}};
                return v.read_record("ToolInput", kInputKeys, [&](uint8_t, JsonValue command) {
                    // A non-string command is skipped rather than failing the whole line.
                    return command.type() != JsonType::String || command.read_string(wire.command);
                });
            }
            // A description or reason that is not a string is skipped, so such a line still
            // decodes.
            case kDescription: return v.type() != JsonType::String || v.read_string(wire.description);
            case kReason: return v.type() != JsonType::String || v.read_string(wire.decision_reason);
            default: return v.type() != JsonType::String || v.read_string(wire.blocked_path);
        }
    });
}

// Reads the top-level members: type, request_id and the nested request. A false result makes
// decode return the document's error text.
bool read_control_request(JsonValue value, WireControlRequest& wire) {
    enum : uint8_t { kType, kRequestId, kRequest };
    static constexpr JsonKey kKeys[] = {{"type", kType}, {"request_id", kRequestId}, {"request", kRequest}};
    return value.read_record("ControlLine", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kType: return v.read_string_view(wire.type);
            case kRequestId: return v.read_string(wire.request_id);
            default: return read_request_body(v, wire);
        }
    });
}

PermissionRequest permission_request_of(const WireControlRequest& wire, std::string_view line) {
    PermissionRequest request;
    request.id = wire.request_id;
    // The kind depends only on whether a string command was found. For example, input
    // {"command":"ls"} gives kind "command" and command "ls"; any other input gives "tool".
    request.kind = wire.command.empty() ? "tool" : "command";
    request.tool = wire.tool_name;
    request.command = wire.command;
    request.arguments = wire.input;
    // decision_reason is preferred; description is the fallback when the reason is empty.
    request.reason = !wire.decision_reason.empty() ? wire.decision_reason : wire.description;
    request.raw = std::string(line);
    return request;
}

// Whether the line may be a control line, which the stream decoder does not know: only
// those are read twice. A line that merely mentions the word is read again and goes on to
// the stream decoder.
bool may_be_control_line(std::string_view line) {
    return line.find("\"control_") != std::string_view::npos;
}

bool ends_turn(const EventValue& event) {
    return std::holds_alternative<TurnCompleted>(event.payload) ||
           std::holds_alternative<TurnFailed>(event.payload);
}

}  // namespace

Result<ProtocolOutput, std::string> ClaudeConversationProtocol::start_turn(std::string_view text) {
    // Only one turn runs at a time, and open and send_user_message share this check.
    if (turn_running_) return std::string("a turn is running: the next message waits for its end");
    turn_running_ = true;
    // Cleared so that each new turn can be interrupted once.
    interrupt_sent_ = false;
    ProtocolOutput output;
    output.lines_to_write.push_back(user_message_line(text));
    return output;
}

Result<ProtocolOutput, std::string> ClaudeConversationProtocol::open(std::string_view first_prompt) {
    // There is no separate handshake: the first prompt simply starts the first turn.
    return start_turn(first_prompt);
}

Result<ProtocolOutput, std::string> ClaudeConversationProtocol::send_user_message(std::string_view text) {
    return start_turn(text);
}

Result<ProtocolOutput, std::string> ClaudeConversationProtocol::interrupt() {
    // The order of checks makes a call with no running turn report that, even if an interrupt was
    // sent earlier.
    if (!turn_running_) return std::string("no turn is running");
    if (interrupt_sent_) return std::string("the turn is being interrupted already");
    interrupt_sent_ = true;
    ProtocolOutput output;
    // The pre-increment numbers interrupts 1, 2, 3 and so on within this instance, so each of our
    // request ids is distinct.
    output.lines_to_write.push_back(interrupt_line("velquin-interrupt-" + std::to_string(++interrupts_)));
    return output;
}

Result<ProtocolOutput, std::string> ClaudeConversationProtocol::answer_permission(
    const PermissionRequest& request, const PermissionDecision& decision) {
    // erase returns 0 for an id that never arrived or was already answered, so a second answer to
    // the same question is refused.
    if (open_questions_.erase(request.id) == 0) {
        return "no open permission request " + request.id;
    }
    ProtocolOutput output;
    output.lines_to_write.push_back(permission_answer_line(request, decision));
    return output;
}

Result<ProtocolOutput, std::string> ClaudeConversationProtocol::decode(std::string_view line) {
    ProtocolOutput output;
    if (may_be_control_line(line)) {
        JsonDocument document(line, JsonParseMode::CheckUtf8);
        WireControlRequest wire;
        // A line that carries the marker but does not parse, or has members of the wrong shape,
        // fails here. It is not passed on to the stream decoder.
        if (!document.ok() || !read_control_request(document.root(), wire)) return document.error();
        // Any other type falls through to the stream decoder below.
        if (wire.type == "control_request" || wire.type == "control_response") {
            // Control lines appear in the events as an OtherEvent named by their type.
            EventValue event = make_event(OtherEvent{}, std::string(wire.type));
            event.raw = SharedText(line);
            if (wire.type == "control_request") {
                // Without an id there is nothing to answer, so the line is an error.
                if (wire.request_id.empty()) return std::string("control request without a request_id");
                if (wire.subtype == "can_use_tool") {
                    // Recorded first, so answer_permission accepts this id.
                    open_questions_.insert(wire.request_id);
                    output.permission_requests.push_back(permission_request_of(wire, line));
                } else {
                    // A request this side does not know is refused the way the agent refuses
                    // one it does not know, and the conversation goes on; the line stays in
                    // the events as the record of it.
                    output.lines_to_write.push_back(refusal_line(
                        wire.request_id, "unsupported control request: " + std::string(wire.subtype)));
                }
            }
            // A control_response line, such as the acknowledgement of an interrupt, yields only
            // this event. The turn ends later through the stream decoder.
            output.events.push_back(std::move(event));
            return output;
        }
    }
    const SharedText shared_line(line);
    auto decoded = decode_stream_line(stream_state_, shared_line, SharedText(), SharedText());
    if (!decoded) return std::move(decoded).error();
    output.events = std::move(decoded).value();
    // Any completed or failed turn among the decoded events ends the turn and resets the state for
    // the next one.
    for (const EventValue& event : output.events) {
        if (!ends_turn(event)) continue;
        output.turn_ended = true;
        turn_running_ = false;
        interrupt_sent_ = false;
        // Questions of an ended turn can no longer be answered.
        open_questions_.clear();
    }
    return output;
}

}  // namespace velquin
