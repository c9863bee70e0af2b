/*
 * Reads and writes the JSON-RPC lines of the app-server link. Incoming lines go through
 * JsonDocument and a record reader that fills RpcMessage member by member. Outgoing messages are
 * built with a compact rapidjson writer, with caller-supplied JSON pasted in as given, and
 * returned as one line of text.
 */
#include "core/conversation/rpc_message.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json/json_value.h"

namespace velquin {

namespace {

// A null error leaves has_error false, so {"error":null} reads like no error at all. Any other
// value sets has_error before its members are read, so the flag stays set even when message is
// missing, null or fails to read.
bool read_rpc_error(const JsonValue& value, RpcMessage& out) {
    if (value.is_null()) return true;
    static constexpr JsonKey keys[] = {{"message", 0}};
    out.has_error = true;
    return value.read_record("RpcError", keys, [&](uint8_t, JsonValue message) {
        if (message.is_null()) return true;
        std::string text;
        if (!message.read_string(text)) return false;
        out.error_message = std::move(text);
        return true;
    });
}

bool read_rpc_message(const JsonValue& value, RpcMessage& out) {
    enum : uint8_t { Id, Method, Result, Error };
    static constexpr JsonKey keys[] = {{"id", Id}, {"method", Method}, {"result", Result}, {"error", Error}};
    return value.read_record("RpcMessage", keys, [&](uint8_t field, JsonValue member) {
        // Error is handled before the null check because read_rpc_error gives null its own
        // meaning; every other null member is skipped, which leaves its optional empty.
        if (field == Error) return read_rpc_error(member, out);
        if (member.is_null()) return true;
        switch (field) {
            case Id: {
                uint64_t id = 0;
                // The id must read as an unsigned 64-bit number; otherwise the whole line fails to
                // decode.
                if (!member.read_uint64(id)) return false;
                out.id = id;
                return true;
            }
            case Method: {
                std::string method;
                if (!member.read_string(method)) return false;
                out.method = std::move(method);
                return true;
            }
            // The result is kept as its raw JSON text, not as a parsed value, so a caller can pass
            // it to its own reader.
            case Result: out.result = std::string(member.raw()); return true;
        }
        return true;
    });
}

using CompactWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void write_string(CompactWriter& writer, std::string_view text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Writes an already-serialized JSON value into the message as it is.
void write_raw_value(CompactWriter& writer, std::string_view json) {
    // RawValue copies the text without checking it, so the caller must pass one well-formed
    // compact JSON value.
    writer.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

std::string text_of(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

Result<RpcMessage, std::string> decode_rpc_message(std::string_view line) {
    JsonDocument document(line);
    RpcMessage message;
    // A parse failure and a record that does not fit RpcMessage both return the document's error
    // text.
    if (!document.ok() || !read_rpc_message(document.root(), message)) return document.error();
    return message;
}

std::string encode_rpc_request(uint64_t id, std::string_view method,
                               const std::optional<std::string>& params) {
    rapidjson::StringBuffer buffer;
    CompactWriter writer(buffer);
    writer.StartObject();
    writer.Key("id");
    writer.Uint64(id);
    writer.Key("method");
    write_string(writer, method);
    // Without params the member is left out entirely rather than written as null.
    if (params) {
        writer.Key("params");
        write_raw_value(writer, *params);
    }
    writer.EndObject();
    return text_of(buffer);
}

std::string encode_rpc_notification(std::string_view method, std::string_view params) {
    rapidjson::StringBuffer buffer;
    CompactWriter writer(buffer);
    writer.StartObject();
    writer.Key("method");
    write_string(writer, method);
    writer.Key("params");
    write_raw_value(writer, params);
    writer.EndObject();
    return text_of(buffer);
}

std::string encode_rpc_response(std::string_view id_json, std::string_view result) {
    rapidjson::StringBuffer buffer;
    CompactWriter writer(buffer);
    writer.StartObject();
    writer.Key("id");
    write_raw_value(writer, id_json);
    writer.Key("result");
    write_raw_value(writer, result);
    writer.EndObject();
    return text_of(buffer);
}

std::string encode_rpc_error(std::string_view id_json, int code, std::string_view message) {
    rapidjson::StringBuffer buffer;
    CompactWriter writer(buffer);
    writer.StartObject();
    // The error member is written before id so the members stay in sorted name order.
    writer.Key("error");
    writer.StartObject();
    writer.Key("code");
    writer.Int(code);
    writer.Key("message");
    write_string(writer, message);
    writer.EndObject();
    writer.Key("id");
    write_raw_value(writer, id_json);
    writer.EndObject();
    return text_of(buffer);
}

std::string json_string_text(std::string_view text) {
    rapidjson::StringBuffer buffer;
    CompactWriter writer(buffer);
    write_string(writer, text);
    return text_of(buffer);
}

}  // namespace velquin
