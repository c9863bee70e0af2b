// AppServerClient: the JSON-RPC conversation with one `codex app-server --stdio` child,
// over its standard input and output. Requests are strictly sequential: each is written
// only after the previous one was answered or failed, and nothing is ever sent in reply
// to what the server sends on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/errors/result.h"
#include "core/process/line_reader.h"
#include "core/runtime/awaitable_io.h"

namespace velquin {

// A response that arrived: the raw JSON text of its result, or the server's error message.
struct RpcOutcome {
    bool is_error = false;
    std::string text;  // the result's JSON text, or the error message

    static RpcOutcome result(std::string raw) { return {false, std::move(raw)}; }
    static RpcOutcome error(std::string message) { return {true, std::move(message)}; }
};

class AppServerClient {
public:
    // The pipes stay owned by the caller and must outlive the client.
    AppServerClient(AwaitablePipe& stdin_pipe, AwaitablePipe& stdout_pipe);

    // Writes one request with the next id (the first is 1) and waits for its response.
    // `wait` bounds the silence before each incoming line, not the whole request, so a
    // server that keeps sending notifications is waited for as long as it talks.
    // `params` is a compact JSON value, or absent for a request without parameters.
    asio::awaitable<Result<RpcOutcome>> send_request(std::string_view method,
                                                     std::optional<std::string> params,
                                                     std::chrono::nanoseconds wait);

    // Writes one notification; waits for nothing.
    asio::awaitable<Result<Done>> send_notification(std::string_view method, std::string params);

    // Writes one serialized message and its line feed.
    asio::awaitable<Result<Done>> write_message(std::string json);

private:
    // The next line from the server, or the transport failure that prevents it.
    asio::awaitable<Result<std::string>> read_line(std::string_view method,
                                                   std::chrono::nanoseconds wait);
    // Decides what an incoming line means for request `id`: the response (an outcome or a
    // failure), or nothing when the line is to be skipped.
    std::optional<Result<RpcOutcome>> match_response(std::string_view line, uint64_t id) const;

    AwaitablePipe& stdin_;
    LineReader lines_;
    uint64_t next_id_ = 0;
};

}  // namespace velquin
