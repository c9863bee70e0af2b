/*
 * Runs one account query against a newly started app-server child, on a strand of its own. It
 * derives the spawn options, starts the child, does the handshake, then reads rate limits, token
 * usage and account in that order, each with a per-line wait, and assembles the answer. An RPC
 * error on the rate limits fails the query, while on usage or account it only leaves that part
 * absent. Transport and decode failures always end the query. Once the child has started, it is
 * stopped and reaped whatever the outcome, and failures get its trimmed standard error appended.
 */
#include "core/account/account_usage.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/account/account_decoding.h"
#include "core/account/app_server_client.h"
#include "core/runtime/own_strand.h"
#include "core/errors/fault_injection.h"
#include "core/errors/os_error.h"
#include "core/process/spawn_error.h"
#include "core/process/supervised_child.h"
#include "core/text/utf8.h"

namespace velquin {

namespace {

using namespace std::chrono_literals;

// The handshake gets its own fixed limit: a caller's short timeout for the reads must not
// make a slowly starting server fail its initialisation.
constexpr std::chrono::nanoseconds kInitializeWait = 8s;
// Given to SupervisedChild::start as the standard-error limit; the kept text is what
// with_stderr_suffix later appends to failures.
constexpr size_t kStderrLimit = 1048576;

const std::string kInitializeParams = R"({"clientInfo":{"name":"velquin","version":"0.1.0"}})";

// The server's own error message becomes the detail, so a wrapped RPC error reads like any other
// process failure.
RunError rpc_error_as_process_error(const RpcOutcome& outcome) {
    return RunError::process(outcome.text);
}

// The handshake: "initialize", then the "initialized" notification.
asio::awaitable<Result<Done>> initialize(AppServerClient& client) {
    Result<RpcOutcome> initialized = co_await client.send_request("initialize", kInitializeParams, kInitializeWait);
    const std::string prefix = "initialize codex app-server: ";
    if (!initialized) co_return RunError::process_wrapping(prefix, initialized.error());
    // A transport failure and an RPC error answer both fail the handshake under the same prefix;
    // the server is never told "initialized" after either.
    if (initialized->is_error) co_return RunError::process_wrapping(prefix, rpc_error_as_process_error(*initialized));
    // The notification gets no reply, so the handshake's result is just whether the line could be
    // written.
    co_return co_await client.send_notification("initialized", "{}");
}

// A read whose RPC error fails the query (the rate limits).
template <class Record>
asio::awaitable<Result<RawResult<Record>>> read_required(
    AppServerClient& client, const char* method, std::optional<std::string> params,
    std::chrono::nanoseconds wait, const std::string& read_prefix, const std::string& decode_prefix,
    Decoded<Record> (*decode)(std::string_view)) {
    Result<RpcOutcome> outcome = co_await client.send_request(method, std::move(params), wait);
    if (!outcome) co_return RunError::process_wrapping(read_prefix, outcome.error());
    if (outcome->is_error) co_return RunError::process_wrapping(read_prefix, rpc_error_as_process_error(*outcome));
    Decoded<Record> decoded = decode(outcome->text);
    if (!decoded) co_return RunError::process(decode_prefix + decoded.error());
    co_return RawResult<Record>{std::move(decoded).value(), std::move(outcome->text)};
}

// A read whose RPC error only leaves its part of the answer absent (usage, account).
template <class Record>
asio::awaitable<Result<std::optional<RawResult<Record>>>> read_optional(
    AppServerClient& client, const char* method, std::optional<std::string> params,
    std::chrono::nanoseconds wait, const std::string& read_prefix, const std::string& decode_prefix,
    Decoded<Record> (*decode)(std::string_view)) {
    Result<RpcOutcome> outcome = co_await client.send_request(method, std::move(params), wait);
    if (!outcome) co_return RunError::process_wrapping(read_prefix, outcome.error());
    // An RPC error here counts as success with an absent part; only the transport failure above or
    // a decode failure below ends the query.
    if (outcome->is_error) co_return std::optional<RawResult<Record>>();
    Decoded<Record> decoded = decode(outcome->text);
    if (!decoded) co_return RunError::process(decode_prefix + decoded.error());
    co_return std::optional<RawResult<Record>>(RawResult<Record>{std::move(decoded).value(), std::move(outcome->text)});
}

// The fixed sequence of calls; the first failure ends it.
asio::awaitable<Result<AccountUsage>> converse(AppServerClient& client, std::chrono::nanoseconds wait) {
    // The reads must follow the completed handshake, and each waits for the previous response
    // because the client is strictly sequential.
    Result<Done> handshake = co_await initialize(client);
    if (!handshake) co_return std::move(handshake).error();

    auto rate_limits = co_await read_required<RateLimitsResponse>(
        client, "account/rateLimits/read", std::nullopt, wait, "read codex account rate limits: ",
        "decode codex account rate limits: ", decode_rate_limits_response);
    if (!rate_limits) co_return std::move(rate_limits).error();

    auto token_usage = co_await read_optional<AccountTokenUsage>(
        client, "account/usage/read", std::nullopt, wait, "read codex account usage: ",
        "decode codex account usage: ", decode_account_token_usage);
    if (!token_usage) co_return std::move(token_usage).error();

    auto account = co_await read_optional<AccountResponse>(
        client, "account/read", "{}", wait, "read codex account: ", "decode codex account: ",
        decode_account_response);
    if (!account) co_return std::move(account).error();

    co_return assemble_account_usage(std::move(rate_limits).value(), std::move(token_usage).value(),
                                     std::move(account).value());
}

RunError with_stderr_suffix(const RunError& error, const std::string& stderr_tail) {
    std::string_view trimmed = trim_unicode_whitespace(stderr_tail);
    // A blank tail leaves the error as it is, so no dangling ": " is added. With "  boom\n", the
    // detail "x" becomes "x: boom".
    if (trimmed.empty()) return error;
    return RunError::process(error.detail() + ": " + std::string(trimmed));
}

// The spawn options, with CODEX_HOME and the inherited variables read from the snapshot.
SpawnOptions spawn_options_for(const AccountUsageRequest& request) {
    // The CODEX_HOME decision and the child's inherited variables both come from this one
    // snapshot, so they agree even if the process environment changes meanwhile.
    EnvironmentSnapshot inherited = request.inherited_env ? request.inherited_env : snapshot_environment();
    SpawnOptions options = app_server_spawn_options(
        request, [&inherited](const std::string& name) { return find_variable(*inherited, name); });
    options.inherited_env = std::move(inherited);
    return options;
}

asio::awaitable<Result<AccountUsage>> fetch_on_strand(AccountUsageRequest request) {
    fault_point("codex account");
    const auto strand = co_await asio::this_coro::executor;
    const SpawnOptions options = spawn_options_for(request);
    auto started = SupervisedChild::start(strand, options, kStderrLimit);
    if (!started) co_return spawn_error(options, started.error(), "start codex app-server: ");
    SupervisedChild& child = *started;
    AppServerClient client(child.stdin_pipe(), child.stdout_pipe());
    // With no timeout the wait is 10 seconds; larger requests are held at the century cap so
    // deadlines stay representable.
    const auto wait = std::min(request.timeout.value_or(kDefaultAccountTimeout), kMaxAccountTimeout);
    Result<AccountUsage> usage = co_await converse(client, wait);

    // The server is not asked to exit through the protocol: it is stopped while its input
    // is still open, whatever the conversation's outcome, and awaited.
    child.stop();
    ChildEnd end = co_await child.finish();
    // Standard error decorates failures only; a successful answer ignores it.
    if (!usage) co_return with_stderr_suffix(usage.error(), end.stderr_text);
    co_return usage;
}

}  // namespace

asio::awaitable<Result<AccountUsage>> fetch_account_usage(AccountUsageRequest request) {
    try {
        co_return co_await run_on_own_strand(fetch_on_strand(std::move(request)));
    } catch (...) {
        // Any exception escaping the query, including one from the strand machinery, becomes an
        // internal error instead of propagating to the awaiting coroutine.
        co_return RunError::internal(std::current_exception());
    }
}

}  // namespace velquin
