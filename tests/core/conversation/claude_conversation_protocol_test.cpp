// Claude Code's conversation protocol against recordings of the pinned programs
// (tests/fixtures/claude-code-*/conversation_*.jsonl, written by
// tests/python/live/record_claude_conversation.py): every line the recorder wrote to the
// agent must be what the protocol writes for the same step, and what the agent printed
// must decode into turns, deltas and permission questions. Then the faults, as tables.
#include "core/conversation/claude_conversation_protocol.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace velquin {
namespace {

// Recording lines beginning with this three-character marker are ones the recorder wrote to the
// agent; every other line is agent output.
constexpr const char* kWritten = ">> ";

// Loads a recording from the fixtures directory, skipping blank lines. If the file cannot be
// opened, the test fails and the list is empty.
std::vector<std::string> recording(const std::string& version, const std::string& name) {
    std::ifstream file(std::string(VELQUIN_FIXTURES_DIR) + "/claude-code-" + version +
                       "/conversation_" + name + ".jsonl");
    EXPECT_TRUE(file) << "missing recording " << version << " " << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// What a replay saw, for the assertions.
struct Replay {
    // Counted from each output's turn_ended flag, separately from TurnFailed events. An
    // interrupted turn therefore counts in both, as the interrupt test's 2 ended and 1 failed
    // show.
    size_t turns_ended = 0;
    size_t turns_failed = 0;
    std::vector<PermissionRequest> questions;
    std::map<std::string, std::string> deltas;     // concatenated, by item id
    std::map<std::string, std::string> completed;  // completed text and reasoning, by item id
    std::vector<std::string> event_types;
};

// Appends delta text per item id. It keeps completed text only for agent messages and reasoning, a
// later completion of the same id replacing the earlier one, and gathers permission requests so
// act can answer them later.
void take(Replay& replay, const ProtocolOutput& output) {
    for (const EventValue& event : output.events) {
        replay.event_types.push_back(event.type);
        if (const auto* delta = std::get_if<ItemDelta>(&event.payload)) {
            replay.deltas[delta->item.id.str()] += delta->item.text.str();
        } else if (const auto* done = std::get_if<ItemCompleted>(&event.payload)) {
            if (done->item.kind == ItemType::AgentMessage || done->item.kind == ItemType::Reasoning) {
                replay.completed[done->item.id.str()] = done->item.text.str();
            }
        } else if (std::holds_alternative<TurnFailed>(event.payload)) {
            ++replay.turns_failed;
        }
    }
    if (output.turn_ended) ++replay.turns_ended;
    replay.questions.insert(replay.questions.end(), output.permission_requests.begin(),
                            output.permission_requests.end());
}

// Carries out a line the recorder wrote, as a caller would ask for it, and returns what
// the protocol wrote for it.
std::string act(ClaudeConversationProtocol& protocol, Replay& replay, const std::string& written,
                bool first) {
    rapidjson::Document line;
    line.Parse(written.c_str());
    EXPECT_FALSE(line.HasParseError()) << written;
    const std::string type = line["type"].GetString();
    // Starts as an error, so a step that finds no matching question fails the ok() check below.
    Result<ProtocolOutput, std::string> output = std::string("nothing done");
    if (type == "user") {
        const std::string text = line["message"]["content"].GetString();
        // Only the first user line opens the conversation; later ones are sent as new messages.
        output = first ? protocol.open(text) : protocol.send_user_message(text);
    } else if (type == "control_request") {
        // Any control request the recorder wrote is replayed as an interrupt.
        output = protocol.interrupt();
    } else {
        // Otherwise the line answers a permission question. The decision is rebuilt from
        // "behavior" and an optional "message", and the question is found by request_id among
        // those decoded so far.
        const auto& answer = line["response"];
        const std::string id = answer["request_id"].GetString();
        const auto& decision_json = answer["response"];
        PermissionDecision decision;
        decision.allow = std::string(decision_json["behavior"].GetString()) == "allow";
        if (decision_json.HasMember("message")) decision.reason = decision_json["message"].GetString();
        auto question = std::find_if(replay.questions.begin(), replay.questions.end(),
                                     [&](const PermissionRequest& asked) { return asked.id == id; });
        EXPECT_NE(question, replay.questions.end()) << "no question " << id;
        if (question != replay.questions.end()) output = protocol.answer_permission(*question, decision);
    }
    EXPECT_TRUE(output.ok()) << written << ": " << (output.ok() ? "" : output.error());
    if (!output.ok()) return {};
    // Each step must produce exactly one line. replay compares it character for character with the
    // recorded line, so key order and escaping must match.
    EXPECT_EQ(output.value().lines_to_write.size(), 1u);
    return output.value().lines_to_write.empty() ? std::string() : output.value().lines_to_write[0];
}

Replay replay(const std::string& version, const std::string& name) {
    ClaudeConversationProtocol protocol;
    Replay replay;
    // Cleared after the first written line, so only that one goes through open.
    bool first = true;
    for (const std::string& line : recording(version, name)) {
        if (line.rfind(kWritten, 0) == 0) {
            const std::string written = line.substr(3);
            EXPECT_EQ(act(protocol, replay, written, first), written);
            first = false;
            continue;
        }
        // Agent output is decoded and folded into the replay; a line that fails to decode fails
        // the test.
        auto output = protocol.decode(line);
        EXPECT_TRUE(output.ok()) << line << ": " << (output.ok() ? "" : output.error());
        if (output.ok()) take(replay, output.value());
    }
    return replay;
}

class Recorded : public ::testing::TestWithParam<std::string> {};

TEST_P(Recorded, TwoTurnsStreamTheirTextAsDeltasOfTheCompletedItems) {
    const Replay turns = replay(GetParam(), "turns");
    EXPECT_EQ(turns.turns_ended, 2u);
    EXPECT_EQ(turns.turns_failed, 0u);
    // One delta id per turn. std::map orders by id, so begin() is the smallest id, expected to
    // hold the first turn's text.
    ASSERT_EQ(turns.deltas.size(), 2u);
    // Every delta names the item its pieces complete, and the pieces make its text.
    for (const auto& [id, text] : turns.deltas) {
        ASSERT_TRUE(turns.completed.count(id)) << id;
        EXPECT_EQ(turns.completed.at(id), text) << id;
    }
    EXPECT_EQ(turns.deltas.begin()->second, "first answer");
}

TEST_P(Recorded, ADeniedCommandIsAskedAboutAndAnswered) {
    const Replay denied = replay(GetParam(), "denied");
    ASSERT_EQ(denied.questions.size(), 1u);
    const PermissionRequest& question = denied.questions[0];
    // A Bash tool call is asked about as a "command", with the command text taken from its input.
    EXPECT_EQ(question.kind, "command");
    EXPECT_EQ(question.tool, "Bash");
    EXPECT_EQ(question.command, "touch marker");
    EXPECT_NE(question.arguments.find("\"command\":\"touch marker\""), std::string::npos);
    EXPECT_EQ(question.reason, "Run the scripted command");
    // raw keeps the undecoded request line.
    EXPECT_NE(question.raw.find("can_use_tool"), std::string::npos);
    EXPECT_EQ(denied.turns_ended, 1u);
}

TEST_P(Recorded, AnInterruptEndsTheTurnAndTheNextOneWorks) {
    const Replay interrupted = replay(GetParam(), "interrupt");
    EXPECT_EQ(interrupted.turns_ended, 2u);
    EXPECT_EQ(interrupted.turns_failed, 1u);
    EXPECT_EQ(interrupted.questions.size(), 1u);
    // rbegin() is the largest id, expected to be the turn after the interrupt.
    EXPECT_EQ(interrupted.completed.rbegin()->second, "after the interrupt");
}

INSTANTIATE_TEST_SUITE_P(ClaudeCode, Recorded, ::testing::Values("2.1.197", "2.1.346"),
                         [](const auto& info) {
                             // gtest parameter names allow only letters, digits and underscores,
                             // so the dots become underscores.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// Steps a caller may take at the wrong time: each fails with its reason and leaves the
// protocol as it was.
TEST(ClaudeConversationProtocol, StepsOutOfTurnFail) {
    ClaudeConversationProtocol protocol;
    // Before open there is no turn to interrupt.
    EXPECT_EQ(protocol.interrupt().error(), "no turn is running");
    ASSERT_TRUE(protocol.open("hello").ok());
    EXPECT_EQ(protocol.send_user_message("again").error(),
              "a turn is running: the next message waits for its end");
    ASSERT_TRUE(protocol.interrupt().ok());
    // A second interrupt while the first is still pending fails.
    EXPECT_EQ(protocol.interrupt().error(), "the turn is being interrupted already");
    PermissionRequest unknown;
    unknown.id = "never-asked";
    EXPECT_EQ(protocol.answer_permission(unknown, {}).error(), "no open permission request never-asked");
    // A result line ends the turn, after which a new message is accepted.
    ASSERT_TRUE(protocol.decode(R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})").ok());
    EXPECT_TRUE(protocol.send_user_message("after the end").ok());
}

TEST(ClaudeConversationProtocol, AQuestionIsAnsweredOnce) {
    ClaudeConversationProtocol protocol;
    ASSERT_TRUE(protocol.open("hello").ok());
    auto asked = protocol.decode(
        R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/x","content":"\"quoted\""}}})");
    ASSERT_TRUE(asked.ok()) << asked.error();
    ASSERT_EQ(asked.value().permission_requests.size(), 1u);
    const PermissionRequest question = asked.value().permission_requests[0];
    // A Write call is a "tool" question, not a "command".
    EXPECT_EQ(question.kind, "tool");
    auto allowed = protocol.answer_permission(question, {true, ""});
    ASSERT_TRUE(allowed.ok());
    // Allowing echoes the original input back as updatedInput, with the escaped quotes kept as
    // they were.
    EXPECT_EQ(allowed.value().lines_to_write[0],
              R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":{"behavior":"allow","updatedInput":{"file_path":"/x","content":"\"quoted\""}}}})");
    // The question was closed by the first answer, so a second one fails.
    EXPECT_FALSE(protocol.answer_permission(question, {false, "late"}).ok());
}

// Lines the agent might print that this side must not take as a turn's lines.
TEST(ClaudeConversationProtocol, UnknownRequestsAreRefusedAndBadLinesFail) {
    struct Case {
        const char* line;
        const char* written;  // "" for nothing
        const char* error;    // "" for a line that decodes
    };
    // "*" accepts any error text. An unknown control request is answered with an error response
    // naming its subtype. A response to the interrupt's request id decodes and writes nothing.
    // Every line that decodes yields one event whose raw text is the line itself.
    const Case cases[] = {
        {R"({"type":"control_request","request_id":"r7","request":{"subtype":"mcp_message"}})",
         R"({"type":"control_response","response":{"subtype":"error","request_id":"r7","error":"unsupported control request: mcp_message"}})",
         ""},
        {R"({"type":"control_response","response":{"subtype":"success","request_id":"velquin-interrupt-1"}})", "", ""},
        {R"({"type":"control_request","request":{"subtype":"can_use_tool"}})", "",
         "control request without a request_id"},
        {R"({"type":"control_request","request_id":5})", "", "*"},
        {R"({"type":"assistant","message":"control_ not an object"})", "", "*"},
        {"not json", "", "*"},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","index":"zero"}})", "", "*"},
    };
    for (const Case& c : cases) {
        ClaudeConversationProtocol protocol;
        ASSERT_TRUE(protocol.open("hello").ok());
        auto output = protocol.decode(c.line);
        if (*c.error) {
            EXPECT_FALSE(output.ok()) << c.line;
            if (!output.ok() && std::string(c.error) != "*") {
                EXPECT_EQ(output.error(), c.error);
            }
            continue;
        }
        ASSERT_TRUE(output.ok()) << c.line << ": " << output.error();
        ASSERT_EQ(output.value().events.size(), 1u) << c.line;
        EXPECT_EQ(output.value().events[0].raw.str(), c.line);
        if (*c.written) {
            ASSERT_EQ(output.value().lines_to_write.size(), 1u);
            EXPECT_EQ(output.value().lines_to_write[0], c.written);
        } else {
            EXPECT_TRUE(output.value().lines_to_write.empty());
        }
    }
}

// Only Claude gets a protocol; Codex and Grok are refused with different messages.
TEST(MakeConversationProtocol, OnlyClaudeHasOneToday) {
    RunRequest request;
    EXPECT_TRUE(make_conversation_protocol(AgentKind::Claude, request).ok());
    EXPECT_EQ(make_conversation_protocol(AgentKind::Codex, request).error().message(),
              "velquin: invalid request: codex conversations are not available yet");
    EXPECT_EQ(make_conversation_protocol(AgentKind::Grok, request).error().message(),
              "velquin: invalid request: grok has no conversation protocol");
}

}  // namespace
}  // namespace velquin
