// The per-agent command-line builders: validate a request against what the agent accepts
// and turn it into an AgentInvocation, or fail with a RunError and leave no file behind.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/cli/agent_invocation.h"
#include "core/cli/grok_output_format.h"
#include "core/errors/result.h"
#include "core/request/run_request.h"
#include "core/request/runner_options.h"

namespace velquin {

// `tmpdir` is the TMPDIR the agent will have (absent when unset): the files a builder
// hands the agent are made there (see create_temp_file).
Result<AgentInvocation> build_codex_invocation(const RunRequest& request,
                                               SandboxMode default_sandbox,
                                               ApprovalPolicy default_approval,
                                               const std::optional<std::string>& tmpdir);
// `text_deltas`: the text of each message also comes in pieces as it is written.
Result<AgentInvocation> build_claude_invocation(const RunRequest& request, bool text_deltas = false);
// A Claude conversation's command line: stream-json in both directions. Its stdin_text
// is the first user message, for the conversation's protocol to write (not to be fed
// as input and closed). With `host_answers_permissions` the agent asks this side
// before each tool use its settings do not already allow.
Result<AgentInvocation> build_claude_conversation_invocation(const RunRequest& request,
                                                             bool host_answers_permissions);
// Asked once the request is found valid, so that a bad request fails the same way
// whatever program is installed. Without one, the command line is that of the
// message-shaped format.
using GrokFormatPicker = std::function<Result<GrokOutputFormat>()>;
Result<AgentInvocation> build_grok_invocation(const RunRequest& request,
                                              SandboxMode default_sandbox,
                                              ApprovalPolicy default_approval,
                                              const std::optional<std::string>& tmpdir,
                                              const GrokFormatPicker& pick_format = {});

// The command line of a conversation with codex: `codex app-server`, whose thread settings
// (model, sandbox, approval policy) the conversation protocol sends in thread/start.
// Refuses what a conversation cannot carry yet (resumption, output schemas, images, ...).
// The agent's standard input stays open for the protocol: stdin_text is empty.
Result<AgentInvocation> build_codex_conversation_invocation(const RunnerOptions& options,
                                                            const RunRequest& request);

// Picks the builder of options.agent and passes the runner's defaults where they apply;
// a Grok run asks `pick_grok_format` (see build_grok_invocation).
Result<AgentInvocation> build_invocation(const RunnerOptions& options, const RunRequest& request,
                                         const std::optional<std::string>& tmpdir,
                                         const GrokFormatPicker& pick_grok_format = {});

}  // namespace velquin
