// The JSON-RPC framing spoken with the Codex app server: one compact JSON object per
// line. Outgoing members are written in sorted name order and without a protocol-version
// member, which the server does not require; incoming lines are read into RpcMessage,
// keeping only the four members the client acts on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace velquin {

struct RpcMessage {
    std::optional<uint64_t> id;           // null counts as absent
    std::optional<std::string> method;    // present on server requests and notifications
    std::optional<std::string> result;    // the result's exact JSON text; null counts as absent
    bool has_error = false;               // an "error" object was given
    std::optional<std::string> error_message;  // its "message", when given as text
};

// Decodes one incoming line, or returns the JSON reader's message; an empty line is such a
// failure.
Result<RpcMessage, std::string> decode_rpc_message(std::string_view line);

// A request {"id":..,"method":..[,"params":..]}, compact, without line feed. `params` is a
// JSON value in compact text, written as given.
std::string encode_rpc_request(uint64_t id, std::string_view method,
                               const std::optional<std::string>& params);

// A notification {"method":..,"params":..}.
std::string encode_rpc_notification(std::string_view method, std::string_view params);

// The answer to a request of the other side: {"id":..,"result":..}. `id_json` is the
// request's id as its JSON text (a number or a string), `result` a compact JSON value.
std::string encode_rpc_response(std::string_view id_json, std::string_view result);

// An error answer {"error":{"code":..,"message":..},"id":..}.
std::string encode_rpc_error(std::string_view id_json, int code, std::string_view message);

// `text` as a JSON string, quotes included.
std::string json_string_text(std::string_view text);

}  // namespace velquin
