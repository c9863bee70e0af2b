// The conversation protocol of `codex app-server`: JSON-RPC over the agent's standard input
// and output, one message per line. The client opens with the initialize handshake and
// thread/start; each user message is a turn/start on that thread. The server's
// notifications become the events a one-shot `codex exec --json` run prints for the same
// work (plus text deltas), and its approval requests become permission requests.
//
// Messages are refused while a turn runs, not queued: the caller sends the next one when
// the turn has ended. The first message (open's prompt) waits for thread/start's answer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conversation/conversation_protocol.h"
#include "core/request/runner_options.h"

namespace velquin {

// What thread/start says about the thread. The sandbox and the approval policy go here,
// not on the command line: both pinned programs refuse to start with
// `-c approval_policy="untrusted"` ("no longer supported"), while thread/start takes it.
// The configuration overrides and feature switches are the command line's.
struct CodexThreadSettings {
    std::optional<std::string> model;
    std::optional<std::string> cwd;
    std::string sandbox;          // "read-only", ...
    std::string approval_policy;  // "untrusted", ...
    bool ephemeral = true;  // not kept for later resumption, as `codex exec --ephemeral`
};

// The request's settings, the runner's defaults where the request has none.
CodexThreadSettings codex_thread_settings(const RunnerOptions& options, const RunRequest& request);

class CodexAppServerProtocol final : public ConversationProtocol {
public:
    explicit CodexAppServerProtocol(CodexThreadSettings settings);

    Result<ProtocolOutput, std::string> open(std::string_view first_prompt) override;
    Result<ProtocolOutput, std::string> send_user_message(std::string_view text) override;
    Result<ProtocolOutput, std::string> interrupt() override;
    Result<ProtocolOutput, std::string> answer_permission(
        const PermissionRequest& request, const PermissionDecision& decision) override;
    Result<ProtocolOutput, std::string> decode(std::string_view line) override;

private:
    struct Incoming;  // one line from the server, split into its JSON-RPC members
    enum class Pending : uint8_t { Initialize, ThreadStart, TurnStart, TurnInterrupt };

    uint64_t write_request(ProtocolOutput& out, std::string_view method, std::string params);
    void start_turn(ProtocolOutput& out, std::string_view text);
    void on_response(const Incoming& message, ProtocolOutput& out);
    void on_notification(const Incoming& message, ProtocolOutput& out);
    void on_server_request(const Incoming& message, ProtocolOutput& out);
    EventValue event(EventPayload payload, std::string_view raw) const;
    void end_turn(ProtocolOutput& out, EventPayload ending, std::string_view raw);

    CodexThreadSettings settings_;
    bool opened_ = false;
    bool ended_ = false;
    uint64_t next_id_ = 0;
    std::map<uint64_t, Pending> awaiting_;       // our requests not yet answered
    std::map<std::string, std::string> asked_;   // permission id -> the request's method
    std::optional<std::string> held_message_;    // waits for the thread id
    std::string thread_id_;
    std::string turn_id_;
    bool turn_running_ = false;   // from turn/start until the turn ended
    bool interrupting_ = false;
    uint64_t warnings_ = 0;
    Usage thread_total_;          // the thread's token count as last reported
    Usage total_at_turn_start_;
};

// The protocol for one conversation of the request.
std::unique_ptr<ConversationProtocol> make_codex_app_server_protocol(const RunnerOptions& options,
                                                                     const RunRequest& request);

}  // namespace velquin
