// ConversationProtocol: one agent's two-way protocol as a pure state machine. A
// conversation keeps the agent's process alive across turns; what it writes to the agent's
// standard input and what it makes of each line the agent prints is decided here, with no
// process, thread or clock in sight, so each protocol is tested with tables of lines and
// fuzzed like the one-shot decoders.
//
// The driver that owns the process feeds the protocol three kinds of input (what the
// caller asks for, each line the agent prints, the caller's answer to a permission
// question) and carries out what comes back: lines to write, events to publish, questions
// to put to the caller, the end of a turn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/events/event.h"
#include "core/request/run_request.h"

namespace velquin {

// A question the agent puts before it uses a tool: run this command, write this file, use
// this tool. Texts are empty when the agent did not say.
struct PermissionRequest {
    std::string id;         // the protocol's own handle, opaque to the caller
    std::string kind;       // "command", "file_change", "tool" or "permissions"
    std::string tool;       // the tool's name, when the agent names one ("Bash", "Write")
    std::string command;    // the command line, for a command
    std::string arguments;  // the tool's input or the request's details, as JSON text
    std::string cwd;        // the working directory the agent gave
    std::string reason;     // the agent's own reason for asking
    std::string raw;        // the whole line the question came in
    bool operator==(const PermissionRequest&) const = default;
};

struct PermissionDecision {
    bool allow = false;
    std::string reason;  // given to the agent with a denial
};

// What one input made of the conversation: carried out in this order.
struct ProtocolOutput {
    std::vector<std::string> lines_to_write;  // each one line, without its line feed
    std::vector<EventValue> events;           // in the shared vocabulary, text deltas included
    std::vector<PermissionRequest> permission_requests;
    bool turn_ended = false;       // the current turn completed, failed or was interrupted
    bool conversation_ended = false;  // the agent said it will take no further turn
};

class ConversationProtocol {
public:
    virtual ~ConversationProtocol() = default;

    // Lines written once the process started (a handshake, the first user message).
    // `first_prompt` is the request's prompt: the first turn.
    virtual Result<ProtocolOutput, std::string> open(std::string_view first_prompt) = 0;

    // The caller's next message. Called only between turns; a protocol that must wait for
    // the agent (a thread not yet started) holds the message and writes it from decode().
    virtual Result<ProtocolOutput, std::string> send_user_message(std::string_view text) = 0;

    // Ends the current turn and keeps the conversation. Fails when no turn is running.
    virtual Result<ProtocolOutput, std::string> interrupt() = 0;

    // The caller's answer to one of the permission_requests this protocol put.
    virtual Result<ProtocolOutput, std::string> answer_permission(
        const PermissionRequest& request, const PermissionDecision& decision) = 0;

    // One trimmed, non-empty line the agent printed; the error text names what was wrong
    // with it, and the conversation ends on it.
    virtual Result<ProtocolOutput, std::string> decode(std::string_view line) = 0;
};

// The protocol of the request's agent, or an invalid-request error for an agent that has
// none ("grok has no conversation protocol").
Result<std::unique_ptr<ConversationProtocol>> make_conversation_protocol(
    AgentKind agent, const RunRequest& request);

}  // namespace velquin
