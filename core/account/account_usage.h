// fetch_account_usage: asks a short-lived `codex app-server --stdio` child for the Codex
// account, its rate limits and its token-usage history.
#pragma once

#include "core/account/account_records.h"
#include "core/account/account_request.h"
#include "core/errors/result.h"

// After the standard headers that the includes above bring in: Asio picks its allocation
// path from libstdc++'s configuration macros, and a file that includes Asio before any
// standard header sees none (the top-level CMakeLists.txt now fixes the choice for all).
#include <asio/awaitable.hpp>

namespace velquin {

// The whole exchange: start the child, handshake, the three reads, then kill and reap the
// child. Every failure is a process error; failures after the child started carry the
// server's trimmed standard error as a ": <stderr>" suffix. Returns only after the child
// has been reaped and its standard error drained. Runs on a strand of its own, taken
// from the awaiting coroutine's executor (the runtime's).
asio::awaitable<Result<AccountUsage>> fetch_account_usage(AccountUsageRequest request);

}  // namespace velquin
