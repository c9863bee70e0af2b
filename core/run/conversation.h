// A conversation: one agent process kept alive across turns, driven through its agent's
// two-way protocol (core/conversation). It launches like a run (same supervisor, event
// stream, bound on unread events, cancel and stop sequence) but keeps the agent's
// standard input open: one writer on the run's strand writes what the protocol asks for,
// every line the agent prints goes through the protocol, and the events, permission
// questions and turn ends it yields are handed to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conversation/conversation_protocol.h"
#include "core/errors/result.h"
#include "core/process/environment.h"
#include "core/request/run_request.h"
#include "core/request/runner_options.h"
#include "core/run/session.h"

namespace velquin {

// How one turn ended.
struct TurnOutcome {
    uint64_t number = 0;  // 1 for the first turn
    std::string final_message;
    Usage usage;
    std::optional<std::string> error;  // a failed turn: what the agent said
    bool interrupted = false;          // the caller interrupted it
    // Permission questions of the turn that were denied because no answer came in time.
    std::vector<std::string> unanswered;
    std::vector<EventPtr> events;  // the turn's events, when the run keeps them
};

struct ConversationSettings {
    // Whether the caller answers the agent's permission questions; without, the request's
    // permission settings decide as in a one-shot run.
    bool caller_answers_permissions = false;
    // How long a question waits for the caller's answer before it is denied.
    std::chrono::milliseconds permission_time_limit{std::chrono::minutes(5)};
};

namespace detail {
struct ConversationCore;
}

class Conversation {
public:
    Conversation(std::shared_ptr<detail::ConversationCore> core, SessionPtr session);
    // Releasing the handle closes the conversation.
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // The event stream and the final report, as for a run.
    Session& session() { return *session_; }
    const SessionPtr& session_ptr() const { return session_; }
    const std::string& id() const { return session_->id(); }

    // The caller's next message: written at once between turns, else after the running
    // turn (and any queued before it) ends. Fails once the conversation is closed or over.
    std::optional<std::string> send(std::string text);
    // Ends the running turn and keeps the conversation; fails when no turn runs or the
    // turn is being interrupted already.
    std::optional<std::string> interrupt();
    // The caller's answer to a question taken with take_questions().
    std::optional<std::string> answer(const std::string& question_id, PermissionDecision decision);

    // What arrived since the last call, without waiting. The event stream carries a line
    // for each (the question's line, the turn's end), so a caller waiting on events is
    // woken for them.
    std::vector<PermissionRequest> take_questions();
    std::vector<TurnOutcome> take_turns();

    // Stops the agent's process tree as a cancel does; returns at once. A conversation
    // closed with no turn running ends without error.
    void close();

private:
    std::shared_ptr<detail::ConversationCore> core_;
    SessionPtr session_;
};

using ConversationPtr = std::shared_ptr<Conversation>;

// Starts a conversation from a thread outside the runtime, blocking until the agent runs
// (or failed to start). The request's prompt is the first turn.
Result<ConversationPtr> start_conversation(std::shared_ptr<const RunnerOptions> options, RunRequest request,
                                           ConversationSettings settings,
                                           EnvironmentSnapshot inherited_env = nullptr);

}  // namespace velquin
