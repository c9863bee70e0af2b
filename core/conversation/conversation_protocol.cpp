/*
 * Picks the conversation protocol for an agent kind: Claude gets a new ClaudeConversationProtocol,
 * Codex and Grok get an invalid-request error, and the request is never read.
 */
#include "core/conversation/conversation_protocol.h"

#include "core/conversation/claude_conversation_protocol.h"

namespace velquin {

Result<std::unique_ptr<ConversationProtocol>> make_conversation_protocol(
    AgentKind agent, const RunRequest& /*request*/) {
    switch (agent) {
        // The explicit unique_ptr wrap is needed because Result takes only one user-defined
        // conversion, not derived pointer to base pointer and then to Result.
        case AgentKind::Claude: return std::unique_ptr<ConversationProtocol>(
                                           std::make_unique<ClaudeConversationProtocol>());
        case AgentKind::Codex:
            return RunError::invalid_request("codex conversations are not available yet");
        case AgentKind::Grok: return RunError::invalid_request("grok has no conversation protocol");
    }
    // Reached only by a value outside the enum's named cases.
    return RunError::invalid_request("unknown agent");
}

}  // namespace velquin
