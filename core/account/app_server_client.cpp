/*
 * Speaks line-delimited JSON-RPC with the child. write_message appends a line feed and writes to
 * stdin, and send_request numbers a request, writes it, then pulls lines until match_response
 * recognises the response carrying that id. read_line waits on the line reader under a per-line
 * timer and turns a timeout, end of stream, invalid UTF-8 or a read error into a process error.
 */
#include "core/account/app_server_client.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "core/conversation/rpc_message.h"
#include "core/errors/os_error.h"

namespace velquin {

namespace {

// The server's output has no line-length limit; half the address space keeps the
// reader's window arithmetic far from overflow while never being reached in practice.
constexpr size_t kUnlimitedLine = SIZE_MAX / 2;

}  // namespace

AppServerClient::AppServerClient(AwaitablePipe& stdin_pipe, AwaitablePipe& stdout_pipe)
    : stdin_(stdin_pipe), lines_(stdout_pipe, kUnlimitedLine) {}

asio::awaitable<Result<Done>> AppServerClient::write_message(std::string json) {
    json += '\n';
    // async_write finishes only when the whole buffer is written or an error occurs, so the count
    // adds nothing.
    auto [error, written] = co_await asio::async_write(stdin_, asio::buffer(json));
    (void)written;
    if (error) co_return RunError::process("write codex app-server: " + os_error_text(error));
    co_return Done{};
}

asio::awaitable<Result<Done>> AppServerClient::send_notification(std::string_view method,
                                                                 std::string params) {
    co_return co_await write_message(encode_rpc_notification(method, params));
}

asio::awaitable<Result<RpcOutcome>> AppServerClient::send_request(std::string_view method,
                                                                  std::optional<std::string> params,
                                                                  std::chrono::nanoseconds wait) {
    // Pre-increment makes the first id 1 and gives each request of this client a new id.
    const uint64_t id = ++next_id_;
    Result<Done> written = co_await write_message(encode_rpc_request(id, method, params));
    if (!written) co_return std::move(written).error();
    for (;;) {
        Result<std::string> line = co_await read_line(method, wait);
        if (!line) co_return std::move(line).error();
        // Skipped lines loop back for another read, each with a fresh wait.
        if (auto response = match_response(*line, id)) co_return std::move(*response);
    }
}

std::optional<Result<RpcOutcome>> AppServerClient::match_response(std::string_view line,
                                                                  uint64_t id) const {
    Result<RpcMessage, std::string> message = decode_rpc_message(line);
    // An undecodable line fails the request rather than being skipped.
    if (!message) return RunError::process("decode codex app-server JSON-RPC: " + message.error());
    // Server requests and notifications carry a method; they are read and dropped, even
    // a server request that happens to reuse our id.
    if (message->method) return std::nullopt;
    // A response to another id, such as a late answer, is dropped.
    if (message->id != id) return std::nullopt;
    if (message->has_error) {
        return RpcOutcome::error(message->error_message.value_or("codex app-server JSON-RPC error"));
    }
    if (message->result) return RpcOutcome::result(std::move(*message->result));
    // A response carrying neither an error nor a result is a failure.
    return RunError::process("codex app-server response missing result");
}

asio::awaitable<Result<std::string>> AppServerClient::read_line(std::string_view method,
                                                                std::chrono::nanoseconds wait) {
    using namespace asio::experimental::awaitable_operators;
    // The deadline is fixed once per line: reads that each bring part of the same line
    // share it.
    AwaitableTimer timer(co_await asio::this_coro::executor, wait);
    // A line already buffered from an earlier fill is returned without waiting.
    std::optional<LineResult> result = lines_.try_next();
    while (!result) {
        // Whichever finishes first wins, and the other operation is cancelled. Index 1 means the
        // timer expired before any new bytes came.
        auto first = co_await (lines_.fill() || timer.async_wait());
        if (first.index() == 1) {
            co_return RunError::process("codex app-server JSON-RPC timeout waiting for " +
                                        std::string(method));
        }
        result = lines_.try_next();
    }
    switch (result->kind) {
        case LineResult::Kind::Line: co_return std::string(result->line);
        case LineResult::Kind::End: co_return RunError::process("codex app-server closed stdout");
        case LineResult::Kind::InvalidUtf8:
            co_return RunError::process("read codex app-server: stream did not contain valid UTF-8");
        case LineResult::Kind::ReadError:
            co_return RunError::process("read codex app-server: " + os_error_text(result->read_error));
        case LineResult::Kind::TooLong: break;  // cannot happen without a line limit
    }
    co_return RunError::process("read codex app-server: line too long");
}

}  // namespace velquin
