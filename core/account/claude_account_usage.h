// fetch_claude_account_usage: runs the Claude CLI once in print mode, hands it the
// "/usage" command and parses the usage windows from its JSON reply.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "core/account/account_decoding.h"
#include "core/account/account_request.h"
#include "core/account/claude_usage_report.h"
#include "core/errors/result.h"

namespace velquin {

// The whole query. The exit status is judged before the reply is decoded, so a failing
// CLI gives an exit error (with its trimmed standard error), never a decode error. When
// the timeout expires the child is killed and reaped before the call returns.
asio::awaitable<Result<ClaudeAccountUsage>> fetch_claude_account_usage(ClaudeAccountUsageRequest request);

// The reply record: "result" a text, "is_error" a boolean, "errors" an array of texts,
// each optional; any other type, or a member given twice, fails.
Decoded<ClaudeUsageResponse> decode_claude_usage_response(std::string_view text);

// What the query makes of the finished child's output: the exit status first, then the
// reply. `stdout_bytes` and `stderr_bytes` are the raw bytes the child wrote.
Result<ClaudeAccountUsage> interpret_claude_usage_output(const ExitStatus& status,
                                                         std::string_view stdout_bytes,
                                                         std::string_view stderr_bytes);

}  // namespace velquin
