// Conversations through start_conversation with the stand-in Claude Code of examples/:
// turns, queued messages, interrupts, permission answers and timeouts, and the ends
// (close, a dying agent, a malformed line), each leaving no process behind.
#include "core/run/conversation.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

const std::string kStandIn = std::string(VELQUIN_FIXTURES_DIR) + "/../../examples/stand_in_claude.py";

std::shared_ptr<const RunnerOptions> claude_options() {
    auto options = std::make_shared<RunnerOptions>();
    options->executable = kStandIn;
    options->agent = AgentKind::Claude;
    return options;
}

// Returns null after recording a non-fatal failure if the start fails, so each test asserts the
// pointer before using it.
ConversationPtr converse(const std::string& prompt, ConversationSettings settings = {}) {
    RunRequest request;
    request.prompt = prompt;
    auto started = start_conversation(claude_options(), request, settings);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    return started.ok() ? std::move(started).value() : nullptr;
}

// Reads events until `turns` more turns ended, answering questions with `decide`; the
// turns, or fewer once the stream ended.
std::vector<TurnOutcome> read_turns(Conversation& chat, size_t turns,
                                    const std::function<PermissionDecision(const PermissionRequest&)>& decide = {}) {
    std::vector<TurnOutcome> ended;
    std::vector<EventPtr> events;
    while (ended.size() < turns) {
        events.clear();
        // Each pass gathers up to 1000 events, waiting at most 30 s. The returned flag reports
        // whether the stream has ended.
        const bool over = chat.session().next_events_until(events, 1000, std::chrono::steady_clock::now() + 30s);
        for (const PermissionRequest& question : chat.take_questions()) {
            // Questions are drained on every pass but answered only when `decide` is given.
            // Otherwise they stay open, so the permission time limit decides them.
            if (decide) {
                EXPECT_FALSE(chat.answer(question.id, decide(question)).has_value());
            }
        }
        for (TurnOutcome& turn : chat.take_turns()) ended.push_back(std::move(turn));
        if (over) break;
    }
    return ended;
}

// Polls kill(pid, 0) up to 500 times, 10 ms apart (about 5 s). It returns true once signal 0 can
// no longer be delivered.
bool gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Conversation, TurnsQueueAndEndWithTheirOutcomes) {
    auto chat = converse("hello");
    ASSERT_TRUE(chat);
    // A send while a turn is running returns no error. The message waits and runs as the second
    // turn.
    EXPECT_FALSE(chat->send("second").has_value());  // queued behind the first turn
    auto turns = read_turns(*chat, 2);
    ASSERT_EQ(turns.size(), 2u);
    // Turn numbers start at 1.
    EXPECT_EQ(turns[0].number, 1u);
    EXPECT_EQ(turns[0].final_message, "You said: hello");
    EXPECT_EQ(turns[1].final_message, "You said: second");
    EXPECT_FALSE(turns[1].events.empty());
    const pid_t pid = chat->session().pid();
    chat->close();
    // After close, the report carries no error and holds the final message of the last turn.
    auto report = chat->session().wait_blocking();
    EXPECT_FALSE(report->error.has_value()) << report->error->message();
    EXPECT_EQ(report->outcome.final_message, "You said: second");
    // Once closed, send refuses with "the conversation is closed", a different text from the "has
    // ended" given after a broken end.
    EXPECT_EQ(chat->send("late"), std::optional<std::string>("the conversation is closed"));
    EXPECT_TRUE(gone(pid));
}

TEST(Conversation, AnInterruptEndsOnlyTheTurn) {
    auto chat = converse("sleep: 30");
    ASSERT_TRUE(chat);
    EXPECT_FALSE(chat->interrupt().has_value());
    // The first interrupt is accepted. A second one while it is pending is refused with its own
    // message.
    EXPECT_EQ(chat->interrupt(), std::optional<std::string>("the turn is being interrupted already"));
    auto interrupted = read_turns(*chat, 1);
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_TRUE(interrupted[0].interrupted);
    EXPECT_TRUE(interrupted[0].error.has_value());
    // Once the interrupted turn has ended, interrupt is refused, but the conversation still takes
    // new messages.
    EXPECT_EQ(chat->interrupt(), std::optional<std::string>("no turn is running"));
    EXPECT_FALSE(chat->send("again").has_value());
    auto next = read_turns(*chat, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].final_message, "You said: again");
}

TEST(Conversation, QuestionsAreAnsweredOrDeniedInTime) {
    ConversationSettings settings;
    settings.caller_answers_permissions = true;
    settings.permission_time_limit = 300ms;
    auto chat = converse("run: true", settings);
    ASSERT_TRUE(chat);
    auto allowed = read_turns(*chat, 1, [](const PermissionRequest& question) {
        EXPECT_EQ(question.command, "true");
        return PermissionDecision{true, ""};
    });
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0].final_message, "the command ran");

    EXPECT_FALSE(chat->send("run: true").has_value());
    auto unanswered = read_turns(*chat, 1);  // nobody answers
    ASSERT_EQ(unanswered.size(), 1u);
    // With no answer, the question is denied after the limit, and the message shows 300 ms as "0.3
    // s". The turn also lists the unanswered question.
    EXPECT_EQ(unanswered[0].final_message, "the command was denied: no answer came within 0.3 s");
    EXPECT_EQ(unanswered[0].unanswered.size(), 1u);
}

TEST(Conversation, ABrokenConversationEndsWithItsError) {
    struct Case {
        const char* prompt;
        ErrorKind kind;
        const char* message_part;
    };
    for (const Case& c : {Case{"die", ErrorKind::Exit, "the stand-in was asked to die mid-turn"},
                          Case{"garble", ErrorKind::Decode, "decode agent JSONL line 2"}}) {
        auto chat = converse(c.prompt);
        ASSERT_TRUE(chat);
        EXPECT_TRUE(read_turns(*chat, 1).empty()) << c.prompt;
        auto report = chat->session().wait_blocking();
        ASSERT_TRUE(report->error.has_value()) << c.prompt;
        EXPECT_EQ(report->error->kind(), c.kind) << c.prompt;
        // The expected text may sit in the message or in the reason, so both are searched
        // together.
        const std::string shown = report->error->message() + " " + report->error->reason().value_or("");
        EXPECT_NE(shown.find(c.message_part), std::string::npos) << shown;
        EXPECT_EQ(chat->send("anyone?"), std::optional<std::string>("the conversation has ended"));
        EXPECT_TRUE(gone(chat->session().pid()));
    }
}

TEST(Conversation, ClosingDuringATurnCancelsIt) {
    auto chat = converse("sleep: 30");
    ASSERT_TRUE(chat);
    std::vector<EventPtr> first;
    // Waiting for one event makes sure the turn has started before close is called.
    chat->session().next_events_until(first, 1, std::chrono::steady_clock::now() + 30s);
    chat->close();
    auto report = chat->session().wait_blocking();
    ASSERT_TRUE(report->error.has_value());
    // Closing mid-turn ends the conversation as Cancelled rather than cleanly, and the agent
    // process is gone afterwards.
    EXPECT_EQ(report->error->kind(), ErrorKind::Cancelled);
    EXPECT_TRUE(gone(chat->session().pid()));
}

}  // namespace
}  // namespace velquin
