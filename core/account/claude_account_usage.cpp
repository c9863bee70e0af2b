#include "core/account/claude_account_usage.h"

#include <algorithm>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "core/runtime/own_strand.h"
#include "core/errors/fault_injection.h"
#include "core/errors/os_error.h"
#include "core/process/spawn_error.h"
#include "core/process/supervised_child.h"
#include "core/runtime/completion_flag.h"
#include "core/text/utf8.h"

namespace velquin {

namespace {

// The reply is one JSON document; its standard error only decorates failures.
constexpr size_t kStderrLimit = 1048576;

// Everything the child left behind once it ended.
struct ChildOutput {
    std::string stdout_bytes;
    std::error_code read_error;  // a failed read of stdout
    std::optional<ChildEnd> end;
    std::exception_ptr failure;  // the collector itself failed
};

// Reads stdout to its end; a read cut by the supervisor (the CLI exited and whoever
// still held the pipe kept it past the drain grace, or the query was stopped) is the end.
asio::awaitable<void> read_stdout(SupervisedChild& child, ChildOutput& output) {
    char buffer[8192];
    for (;;) {
        auto [error, count] = co_await child.stdout_pipe().async_read_some(asio::buffer(buffer));
        output.stdout_bytes.append(buffer, count);
        if (error == asio::error::eof) co_return;
        if (error == asio::error::operation_aborted && child.output_cut()) co_return;
        if (error) {
            output.read_error = error;
            co_return;
        }
    }
}

// Reads stdout while the supervisor drains stderr, then waits for the exit, so that
// neither pipe can fill up and stall the child.
asio::awaitable<void> collect_output(SupervisedChild& child, ChildOutput& output) {
    co_await read_stdout(child, output);
    child.close_stdout();
    output.end = co_await child.finish();
}

std::string decoded_and_trimmed(std::string_view bytes) {
    return std::string(trim_unicode_whitespace(utf8_lossy(bytes)));
}

SpawnOptions spawn_options_for(const ClaudeAccountUsageRequest& request) {
    SpawnOptions options = claude_usage_spawn_options(request);
    options.inherited_env = request.inherited_env ? request.inherited_env : snapshot_environment();
    return options;
}

asio::awaitable<Result<ClaudeAccountUsage>> fetch_on_strand(ClaudeAccountUsageRequest request) {
    fault_point("claude account");
    const auto strand = co_await asio::this_coro::executor;
    const SpawnOptions options = spawn_options_for(request);
    auto started = SupervisedChild::start(strand, options, kStderrLimit);
    if (!started) {
        co_return spawn_error(options, started.error(), "start claude account usage: ");
    }
    SupervisedChild& child = *started;

    auto [write_error, written] = co_await asio::async_write(child.stdin_pipe(), asio::buffer("/usage", 6));
    (void)written;
    if (write_error) co_return RunError::process("write claude account usage: " + os_error_text(write_error));
    child.close_stdin();

    auto output = std::make_shared<ChildOutput>();
    auto finished = std::make_shared<CompletionFlag>(strand);
    asio::co_spawn(strand, collect_output(child, *output), [finished, output](std::exception_ptr error) {
        output->failure = error;
        finished->set();
    });
    const auto timeout = std::min(request.timeout.value_or(kDefaultAccountTimeout), kMaxAccountTimeout);
    // Kept out of the if condition: g++ 12 crashes on resuming a coroutine whose co_await
    // is an if or while condition (tests/core/support/gcc12_co_await_condition.cpp).
    const bool in_time = co_await finished->wait_for(timeout);
    if (!in_time) {
        // The stop ends the reads and the wait; the collector must end before `child`
        // goes away.
        child.stop();
        co_await finished->wait();
        co_return RunError::process("claude account usage command timed out");
    }
    if (output->failure) std::rethrow_exception(output->failure);
    if (output->read_error) {
        co_return RunError::process("wait for claude account usage: " + os_error_text(output->read_error));
    }
    const auto& exit = output->end->exit;
    if (!exit) co_return RunError::process("wait for claude account usage: " + os_error_text(exit.error()));
    co_return interpret_claude_usage_output(*exit, output->stdout_bytes, output->end->stderr_text);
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
    if (!read) return document.error();
    return response;
}

Result<ClaudeAccountUsage> interpret_claude_usage_output(const ExitStatus& status,
                                                         std::string_view stdout_bytes,
                                                         std::string_view stderr_bytes) {
    std::string stderr_text = decoded_and_trimmed(stderr_bytes);
    if (!status.success()) return RunError::exit(status.signaled ? -1 : status.code, std::move(stderr_text));

    std::string raw = decoded_and_trimmed(stdout_bytes);
    Decoded<ClaudeUsageResponse> decoded = decode_claude_usage_response(raw);
    if (!decoded) {
        std::string message = "decode claude account usage: " + decoded.error();
        if (!stderr_text.empty()) message += ": " + stderr_text;
        return RunError::process(std::move(message));
    }
    ClaudeUsageResponse& response = *decoded;
    if (response.is_error) return RunError::process("claude account usage failed: " + usage_failure_detail(response));

    ClaudeAccountUsage usage;
    usage.windows = parse_usage_windows(response.result);
    usage.report = std::move(response.result);
    usage.raw = std::move(raw);
    return usage;
}

asio::awaitable<Result<ClaudeAccountUsage>> fetch_claude_account_usage(ClaudeAccountUsageRequest request) {
    try {
        co_return co_await run_on_own_strand(fetch_on_strand(std::move(request)));
    } catch (...) {
        co_return RunError::internal(std::current_exception());
    }
}

}  // namespace velquin
