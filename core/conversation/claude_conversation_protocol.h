// Claude Code's two-way stream-json protocol (`-p --input-format stream-json
// --output-format stream-json --permission-prompt-tool stdio`), as the pinned programs
// speak it (recorded in tests/fixtures/claude-code-*/conversation_*.jsonl):
//
// - each user message is one line {"type":"user","message":{"role":"user","content":...}};
//   the agent answers with the same lines a one-shot run prints, from a system init line
//   to a result line, which ends the turn;
// - a permission question arrives as {"type":"control_request","request_id":...,
//   "request":{"subtype":"can_use_tool",...}} and is answered with a control_response
//   line of the same request id;
// - an interrupt is a control_request of subtype "interrupt"; the agent acknowledges it
//   with a control_response and ends the turn with a failed result line.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/conversation/conversation_protocol.h"
#include "core/events/stream_decoder.h"

namespace velquin {

class ClaudeConversationProtocol final : public ConversationProtocol {
public:
    ClaudeConversationProtocol() = default;

    Result<ProtocolOutput, std::string> open(std::string_view first_prompt) override;
    Result<ProtocolOutput, std::string> send_user_message(std::string_view text) override;
    Result<ProtocolOutput, std::string> interrupt() override;
    Result<ProtocolOutput, std::string> answer_permission(const PermissionRequest& request,
                                                          const PermissionDecision& decision) override;
    Result<ProtocolOutput, std::string> decode(std::string_view line) override;

private:
    Result<ProtocolOutput, std::string> start_turn(std::string_view text);

    StreamDecoderState stream_state_;
    bool turn_running_ = false;
    bool interrupt_sent_ = false;
    uint64_t interrupts_ = 0;                   // numbers our own control requests
    std::set<std::string> open_questions_;      // request ids of unanswered questions
};

}  // namespace velquin
