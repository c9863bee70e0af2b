// fetch_account_usage: asks a short-lived `codex app-server --stdio` child for the Codex
// account, its rate limits and its token-usage history.
#pragma once

#include <asio/awaitable.hpp>

#include "core/account/account_records.h"
#include "core/account/account_request.h"
#include "core/errors/result.h"

namespace velquin {

// The whole exchange: start the child, handshake, the three reads, then kill and reap the
// child. Every failure is a process error; failures after the child started carry the
// server's trimmed standard error as a ": <stderr>" suffix. Returns only after the child
// has been reaped and its standard error drained. Runs on a strand of its own, taken
// from the awaiting coroutine's executor (the runtime's).
asio::awaitable<Result<AccountUsage>> fetch_account_usage(AccountUsageRequest request);

}  // namespace velquin
