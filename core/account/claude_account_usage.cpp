#include "core/account/claude_account_usage.h"

#include <algorithm>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/account/own_strand.h"
#include "core/errors/os_error.h"
#include "core/process/child_process.h"
#include "core/runtime/completion_flag.h"
#include "core/text/utf8.h"

namespace velquin {

namespace {

constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Everything the child left behind once it ended.
struct ChildOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::error_code read_error;  // the first failed read of either pipe
    std::variant<ExitStatus, std::error_code> status = std::error_code();
};

asio::awaitable<void> read_to_end(asio::posix::stream_descriptor& pipe, std::string& out,
                                  std::error_code& read_error) {
    char buffer[8192];
    for (;;) {
        auto [error, count] = co_await pipe.async_read_some(asio::buffer(buffer), tuple_awaitable);
        out.append(buffer, count);
        if (error == asio::error::eof) co_return;
        if (error) {
            if (!read_error) read_error = error;
            co_return;
        }
    }
}

asio::awaitable<void> wait_for_exit(ChildProcess& child, std::variant<ExitStatus, std::error_code>& status) {
    status = co_await child.async_wait();
}

// Reads both pipes to their ends while waiting for the exit, so that neither pipe can
// fill up and stall the child.
asio::awaitable<void> collect_output(SpawnedChild& child, ChildOutput& output) {
    using namespace asio::experimental::awaitable_operators;
    co_await (read_to_end(child.stdout_pipe, output.stdout_bytes, output.read_error) &&
              read_to_end(child.stderr_pipe, output.stderr_bytes, output.read_error) &&
              wait_for_exit(child.child, output.status));
}

std::string decoded_and_trimmed(std::string_view bytes) {
    return std::string(trim_unicode_whitespace(utf8_lossy(bytes)));
}

asio::awaitable<Result<ClaudeAccountUsage>> fetch_on_strand(ClaudeAccountUsageRequest request) {
    const auto executor = co_await asio::this_coro::executor;
    auto spawned = spawn_child(executor, claude_usage_spawn_options(request));
    if (auto* error = std::get_if<std::error_code>(&spawned)) {
        co_return RunError::process("start claude account usage: " + os_error_text(*error));
    }
    SpawnedChild& child = std::get<SpawnedChild>(spawned);
    // Returning early releases the child, which kills and reaps it in the background.
    if (!child.stdin_pipe.is_open()) co_return RunError::process("open claude account usage stdin");

    auto [write_error, written] = co_await asio::async_write(child.stdin_pipe, asio::buffer("/usage", 6), tuple_awaitable);
    (void)written;
    if (write_error) co_return RunError::process("write claude account usage: " + os_error_text(write_error));
    child.stdin_pipe.close();

    auto output = std::make_shared<ChildOutput>();
    auto finished = std::make_shared<CompletionFlag>(executor);
    asio::co_spawn(executor, collect_output(child, *output),
                   [finished, output](std::exception_ptr) { finished->set(); });
    const auto timeout = std::min(request.timeout.value_or(kDefaultAccountTimeout), kMaxAccountTimeout);
    const bool in_time = co_await finished->wait_for(timeout);
    if (!in_time) {
        // Killing ends the wait; closing the pipes ends the reads even when a process the
        // CLI started still holds them. The collector must end before `child` goes away.
        child.child.kill();
        child.stdout_pipe.close();
        child.stderr_pipe.close();
        co_await finished->wait();
        co_return RunError::process("claude account usage command timed out");
    }
    if (output->read_error) {
        co_return RunError::process("wait for claude account usage: " + os_error_text(output->read_error));
    }
    if (auto* error = std::get_if<std::error_code>(&output->status)) {
        co_return RunError::process("wait for claude account usage: " + os_error_text(*error));
    }
    co_return interpret_claude_usage_output(std::get<ExitStatus>(output->status), output->stdout_bytes,
                                            output->stderr_bytes);
}

}  // namespace

Decoded<ClaudeUsageResponse> decode_claude_usage_response(std::string_view text) {
    enum : uint8_t { ResultText, IsError, Errors };
    static constexpr JsonKey keys[] = {{"result", ResultText}, {"is_error", IsError}, {"errors", Errors}};
    JsonDocument document(text);
    ClaudeUsageResponse response;
    bool read = document.ok() &&
                document.root().read_record("ClaudeUsageResponse", keys, [&](uint8_t field, JsonValue member) {
                    switch (field) {
                        case ResultText: return member.read_string(response.result);
                        case IsError: return member.read_bool(response.is_error);
                        case Errors: return member.read_strings(response.errors);
                    }
                    return true;
                });
    if (!read) return {std::nullopt, document.error()};
    return {std::move(response), {}};
}

Result<ClaudeAccountUsage> interpret_claude_usage_output(const ExitStatus& status,
                                                         std::string_view stdout_bytes,
                                                         std::string_view stderr_bytes) {
    std::string stderr_text = decoded_and_trimmed(stderr_bytes);
    if (!status.success()) return RunError::exit(status.signaled ? -1 : status.code, std::move(stderr_text));

    std::string raw = decoded_and_trimmed(stdout_bytes);
    Decoded<ClaudeUsageResponse> decoded = decode_claude_usage_response(raw);
    if (!decoded.ok()) {
        std::string message = "decode claude account usage: " + decoded.error;
        if (!stderr_text.empty()) message += ": " + stderr_text;
        return RunError::process(std::move(message));
    }
    ClaudeUsageResponse& response = *decoded.record;
    if (response.is_error) return RunError::process("claude account usage failed: " + usage_failure_detail(response));

    ClaudeAccountUsage usage;
    usage.windows = parse_usage_windows(response.result);
    usage.report = std::move(response.result);
    usage.raw = std::move(raw);
    return usage;
}

asio::awaitable<Result<ClaudeAccountUsage>> fetch_claude_account_usage(ClaudeAccountUsageRequest request) {
    co_return co_await run_on_own_strand(fetch_on_strand(std::move(request)));
}

}  // namespace velquin
