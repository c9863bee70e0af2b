// The codex app-server conversation protocol, replayed against conversations recorded from
// both pinned programs (tests/fixtures/app_server, written by
// tests/python/live/record_app_server.py): what it writes, the events it makes, the
// questions it puts and the turn ends; that its events are a one-shot run's for the same
// work; and how it meets requests out of turn and lines it cannot use.
#include "core/conversation/codex_app_server_protocol.h"

#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/conversation/rpc_message.h"
#include "core/events/codex_decoder.h"
#include "core/events/event_log.h"
#include "core/events/event_record.h"
#include "core/json/json.h"
#include "events/event_expect.h"

namespace velquin {

// Readable failure output for events.
inline void PrintTo(const EventValue& event, std::ostream* out) {
    *out << "{" << event.type;
    // Each optional part is printed only when the event carries it, so a failing comparison shows
    // the type followed by whichever of item, error and usage are present.
    if (const Item* item = event.item()) PrintTo(*item, out);
    if (const std::string* error = event.error()) *out << " error=" << *error;
    // The six counts print slash-separated in a fixed order (input, cached input, cache creation,
    // output, reasoning, total), so "11/3/0/7/0/21" reads left to right against that list.
    if (const Usage* usage = event.usage()) {
        *out << " usage=" << usage->input_tokens << "/" << usage->cached_input_tokens << "/"
             << usage->cache_creation_input_tokens << "/" << usage->output_tokens << "/"
             << usage->reasoning_output_tokens << "/" << usage->total_tokens;
    }
    *out << "}";
}

namespace {

// Every recording case and every one-shot comparison runs once under each of these directories
// below app_server.
const char* const kVersions[] = {"codex-0.169.0", "codex-0.171.0"};

// One recorded conversation: what the client wrote ("> ") and the server printed ("< ").
struct Transcript {
    // Client lines with their "> " prefix removed, in the order they were written.
    std::vector<std::string> client;
    // Server lines with their "< " prefix removed; replay feeds these to the protocol one by one.
    std::vector<std::string> server;
};

std::string fixture_path(const std::string& version, const std::string& name) {
    // Builds <fixtures dir>/app_server/<version>/<name>; callers add the file extension to name.
    return std::string(VELQUIN_FIXTURES_DIR) + "/app_server/" + version + "/" + name;
}

Transcript read_transcript(const std::string& version, const std::string& name) {
    std::ifstream file(fixture_path(version, name + ".txt"));
    // EXPECT rather than ASSERT: a missing file leaves an empty transcript, so the test goes on
    // and fails again where its shape is compared.
    EXPECT_TRUE(file) << "missing recording " << version << "/" << name;
    Transcript transcript;
    // Lines with neither prefix are dropped; a prefixed line keeps everything after its first two
    // characters.
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("> ")) transcript.client.push_back(line.substr(2));
        if (line.starts_with("< ")) transcript.server.push_back(line.substr(2));
    }
    return transcript;
}

// "id method" for a request, "id" plus the result for an answer, "method" for a
// notification: what must match between the recorded client and the protocol.
std::string signature(const std::string& line) {
    // Lines that do not decode fail here and are then returned whole, so the comparison still
    // shows them.
    auto message = decode_rpc_message(line);
    EXPECT_TRUE(message) << line;
    if (!message) return line;
    if (message->method) {
        // A request reduces to "2 thread/start" and a notification to "initialized"; params are
        // dropped, so differing thread/start parameters do not fail the match.
        return (message->id ? std::to_string(*message->id) + " " : "") + *message->method;
    }
    // A line without a method, such as {"id":7,"result":{"decision":"accept"}}, must match byte
    // for byte.
    return line;  // an answer of ours: compared whole
}

// The model and dir are the ones that appear in the thread/start line expected by the handshake
// test below.
RunRequest conversation_request() {
    RunRequest request;
    request.model = "mock-model";
    request.dir = "/work";
    return request;
}

// Everything the protocol put out over a whole replay.
struct Replay {
    std::vector<std::string> written;
    std::vector<EventValue> events;
    std::vector<PermissionRequest> questions;
    // Counts outputs whose turn_ended was set, so a failed turn counts as well as a completed one.
    int turn_ends = 0;
    // Stays true once any output has said the conversation ended.
    bool ended = false;
    // Each failed protocol call adds its error message here instead of stopping the replay.
    std::vector<std::string> errors;
};

struct Script {
    std::vector<std::string> prompts = {"run the case"};
    // Questions beyond the end of this list are denied.
    std::vector<bool> allow;  // the answer to each permission question in turn
    // When set, the replay interrupts as soon as a command item has started.
    bool interrupt_during_command = false;
};

// A failed output only adds its error; a good one appends its lines, events and questions, and its
// bool turn_ended adds 0 or 1 to the count.
void take(Replay& replay, Result<ProtocolOutput, std::string> output) {
    if (!output) {
        replay.errors.push_back(output.error());
        return;
    }
    for (auto& line : output->lines_to_write) replay.written.push_back(line);
    for (auto& event : output->events) replay.events.push_back(event);
    for (auto& question : output->permission_requests) replay.questions.push_back(question);
    replay.turn_ends += output->turn_ended;
    replay.ended = replay.ended || output->conversation_ended;
}

// Drives the protocol the way a client would: open with the first prompt, then for each recorded
// server line decode it, answer any new questions, interrupt if the script asks, and send the next
// prompt when a turn has ended.
Replay replay(const Transcript& transcript, const Script& script) {
    RunnerOptions options;
    CodexAppServerProtocol protocol(codex_thread_settings(options, conversation_request()));
    Replay replay;
    size_t next_prompt = 0;
    size_t next_answer = 0;
    // The first prompt goes to open; later prompts are sent only after turn ends.
    take(replay, protocol.open(script.prompts[next_prompt++]));
    for (const auto& line : transcript.server) {
        // These sizes are taken before decoding, so the loops below act only on what this one line
        // added.
        const size_t questions = replay.questions.size();
        const size_t events = replay.events.size();
        const int ends = replay.turn_ends;
        take(replay, protocol.decode(line));
        for (size_t i = questions; i < replay.questions.size(); ++i) {
            // The short-circuit keeps next_answer from moving past the list. With allow = {true},
            // the first question is allowed and every later one is denied.
            PermissionDecision decision{next_answer < script.allow.size() && script.allow[next_answer++],
                                        "not in this test"};
            // The loop rereads the size on each pass, so a question appended while answering would
            // also be answered.
            take(replay, protocol.answer_permission(replay.questions[i], decision));
        }
        for (size_t i = events; i < replay.events.size(); ++i) {
            const Item* item = replay.events[i].item();
            // Only the start of a command execution item triggers an interrupt, and each such
            // start triggers one.
            if (script.interrupt_during_command && replay.events[i].type == "item.started" &&
                item && item->kind == ItemType::CommandExecution) {
                take(replay, protocol.interrupt());
            }
        }
        // A turn that ended on this line lets the next prompt go out. In three_turns, the first
        // turn end sends "turn two" and the second sends "turn three".
        if (replay.turn_ends > ends && next_prompt < script.prompts.size()) {
            take(replay, protocol.send_user_message(script.prompts[next_prompt++]));
        }
    }
    return replay;
}

// "type" or "type:item_type" for each event: the shape of the conversation.
std::vector<std::string> shape(const std::vector<EventValue>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        const Item* item = event.item();
        // An item event becomes, for example, "item.completed:agent_message"; an event without an
        // item is just its type, such as "turn.started".
        out.push_back(item ? event.type + ":" + item->type.str() : event.type);
    }
    return out;
}

// Returns the first event of the given type. With the default kind any event matches, item or not;
// with another kind the event must carry an item of that kind.
const EventValue* first(const std::vector<EventValue>& events, std::string_view type,
                        ItemType kind = ItemType::Other) {
    for (const auto& event : events) {
        if (event.type != type) continue;
        const Item* item = event.item();
        if (kind == ItemType::Other || (item && item->kind == kind)) return &event;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Recorded conversations

struct RecordingCase {
    // Base name of the recording, shared by its .txt transcript and any .exec.jsonl beside it.
    const char* name;
    Script script;
    // The expected output of shape over all events, in order.
    std::vector<std::string> shape;
    // Expected number of outputs that ended a turn, failed turns included.
    int turn_ends;
    // Further assertions particular to this recording, run after the common ones.
    std::function<void(const Replay&)> check;
};

// The app server warns at each turn's start that the mock's model has no metadata; a
// one-shot run shows the warning as an error item.
const std::string kWarning = "item.completed:error";

// Each case is replayed under both versions, so both recordings must give these same shapes and
// answers.
const RecordingCase kRecordingCases[] = {
    {"three_turns", {.prompts = {"turn one", "turn two", "turn three"}, .allow = {}},
     {"thread.started", kWarning, "turn.started", "item.completed:agent_message", "turn.completed",
      kWarning, "turn.started", "item.completed:agent_message", "turn.completed",
      kWarning, "turn.started", "item.completed:agent_message", "turn.completed"},
     3,
     [](const Replay& r) {
         // Each turn's own use, not the thread's running total: the mock reports the same
         // use for every model request.
         for (const auto& event : r.events) {
             // Only turn ends are checked; the usage of each one is read without a null check.
             if (event.type != "turn.completed") continue;
             EXPECT_EQ(event.usage()->input_tokens, 11);
             EXPECT_EQ(event.usage()->cached_input_tokens, 3);
             EXPECT_EQ(event.usage()->output_tokens, 7);
         }
         std::vector<std::string> texts;
         for (const auto& event : r.events) {
             // Agent messages are collected in event order, so the texts also check that turns
             // were not reordered.
             if (event.type == "item.completed" && event.item()->kind == ItemType::AgentMessage) {
                 texts.push_back(event.item()->text.str());
             }
         }
         EXPECT_EQ(texts, (std::vector<std::string>{"first answer", "second answer", "third answer"}));
     }},
    {"approval_allow", {.allow = {true}},
     {"thread.started", kWarning, "turn.started", "item.started:command_execution",
      "item.completed:command_execution", "item.completed:agent_message", "turn.completed"},
     1,
     [](const Replay& r) {
         // A single command approval question, denied nothing and allowed by the script.
         ASSERT_EQ(r.questions.size(), 1u);
         const PermissionRequest& question = r.questions[0];
         EXPECT_EQ(question.kind, "command");
         EXPECT_EQ(question.command, "/bin/bash -lc 'echo allowed > allowed.txt'");
         // The cwd is checked by suffix because the recording's absolute work directory is not
         // fixed.
         EXPECT_TRUE(question.cwd.ends_with("/approval_allow/work")) << question.cwd;
         // The question's arguments are expected to begin with a "kind" field of "command".
         EXPECT_TRUE(question.arguments.starts_with("{\"kind\":\"command\"")) << question.arguments;
         EXPECT_TRUE(question.raw.find("item/commandExecution/requestApproval") != std::string::npos);
     }},
    {"approval_deny", {.allow = {false}},
     {"thread.started", kWarning, "turn.started", "item.started:command_execution",
      "item.completed:command_execution", "item.completed:agent_message", "turn.completed"},
     1,
     [](const Replay& r) {
         ASSERT_EQ(r.questions.size(), 1u);
         // A denied command still completes as an item, with status "declined" and no exit code.
         const EventValue* done = first(r.events, "item.completed", ItemType::CommandExecution);
         ASSERT_TRUE(done);
         EXPECT_EQ(done->item()->status, "declined");
         EXPECT_FALSE(done->item()->exit_code);
     }},
    {"file_change", {.allow = {true}},
     {"thread.started", kWarning, "turn.started", "item.started:file_change",
      "item.completed:file_change", "item.completed:agent_message", "turn.completed"},
     1,
     [](const Replay& r) {
         ASSERT_EQ(r.questions.size(), 1u);
         EXPECT_EQ(r.questions[0].kind, "file_change");
         // A file change question carries no command text.
         EXPECT_TRUE(r.questions[0].command.empty());
         const EventValue* done = first(r.events, "item.completed", ItemType::FileChange);
         ASSERT_TRUE(done);
         EXPECT_EQ(done->item()->status, "completed");
         ASSERT_EQ(done->item()->changes.size(), 1u);
         // The single change is checked by path suffix and kind, for the same reason as the
         // command's cwd.
         EXPECT_TRUE(done->item()->changes[0].path.ends_with("/patched.txt"));
         EXPECT_EQ(done->item()->changes[0].kind, "add");
     }},
    {"interrupt", {.prompts = {"long command", "next turn"}, .allow = {}, .interrupt_during_command = true},
     {"thread.started", kWarning, "turn.started", "item.started:command_execution", "turn.failed",
      kWarning, "turn.started", "item.completed:agent_message", "turn.completed"},
     2,
     [](const Replay& r) {
         // The interrupted first turn ends as turn.failed with this exact error; the second
         // prompt's turn then completes, which is why two turn ends are expected.
         const EventValue* failed = first(r.events, "turn.failed");
         ASSERT_TRUE(failed);
         EXPECT_EQ(*failed->error(), "turn interrupted");
     }},
    {"deltas", {},
     {"thread.started", kWarning, "turn.started", "item.delta:reasoning", "item.delta:reasoning",
      "item.delta:agent_message", "item.delta:agent_message", "item.delta:agent_message",
      "item.delta:agent_message", "item.completed:reasoning", "item.completed:agent_message",
      "turn.completed"},
     1,
     [](const Replay& r) {
         // The deltas of each item spell its completed text, under the completed item's id.
         std::map<std::string, std::string> spelled;
         for (const auto& event : r.events) {
             // Delta texts are concatenated per item id in arrival order.
             if (event.type == "item.delta") spelled[event.item()->id.str()] += event.item()->text.str();
         }
         int completed = 0;
         for (const auto& event : r.events) {
             // The warning error item has no deltas, so it is left out of the count.
             if (event.type != "item.completed" || event.item()->kind == ItemType::Error) continue;
             ++completed;
             EXPECT_EQ(spelled[event.item()->id.str()], event.item()->text.str());
         }
         // Two completed items and two ids with deltas show that no delta arrived under an id with
         // no completed item.
         EXPECT_EQ(completed, 2);
         EXPECT_EQ(spelled.size(), 2u);
     }},
    {"error", {},
     {"thread.started", kWarning, "turn.started", "error", "turn.failed"},
     1,
     [](const Replay& r) {
         // The server's error text must reach the failed turn's error.
         const EventValue* failed = first(r.events, "turn.failed");
         ASSERT_TRUE(failed);
         EXPECT_TRUE(failed->error()->find("mock bad request") != std::string::npos) << *failed->error();
     }},
    {"bad_turn", {},
     {"thread.started", "turn.failed"},
     1,
     [](const Replay& r) {
         // Here the turn is refused outright: no warning and no turn.started precede the failure,
         // and the error begins with the protocol's refusal prefix.
         const EventValue* failed = first(r.events, "turn.failed");
         ASSERT_TRUE(failed);
         EXPECT_TRUE(failed->error()->starts_with("codex app-server refused the turn: invalid thread id"))
             << *failed->error();
     }},
};

// Each parameter pairs a version directory with one recording case.
class RecordedConversation
    : public ::testing::TestWithParam<std::tuple<const char*, RecordingCase>> {};

TEST_P(RecordedConversation, EventsQuestionsAndLinesWritten) {
    const auto& [version, c] = GetParam();
    const Transcript transcript = read_transcript(version, c.name);
    const Replay r = replay(transcript, c.script);
    // gtest builds the streamed message only on failure, so front() is reached only when errors is
    // not empty.
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(shape(r.events), c.shape);
    EXPECT_EQ(r.turn_ends, c.turn_ends);
    // No recording, bad_turn included, ends the whole conversation.
    EXPECT_FALSE(r.ended);
    // What the recorder wrote, in its order: the same requests under the same ids, the
    // same answers to the server's questions (the recorder's own thread/start had its
    // own parameters, and the bad turn named a thread that does not exist on purpose).
    std::vector<std::string> recorded, written;
    for (const auto& line : transcript.client) recorded.push_back(signature(line));
    for (const auto& line : r.written) written.push_back(signature(line));
    // The lines the protocol wrote must match the recorder's lines signature by signature, in the
    // same order.
    EXPECT_EQ(written, recorded);
    for (const auto& event : r.events) {
        // Every event, whatever its type, must carry a thread id and its raw text.
        EXPECT_FALSE(event.thread_id.empty()) << event.type;
        EXPECT_FALSE(event.raw.empty()) << event.type;
    }
    c.check(r);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, RecordedConversation,
    ::testing::Combine(::testing::ValuesIn(kVersions), ::testing::ValuesIn(kRecordingCases)),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "codex-0.169.0" plus
        // "_shell" becomes "codex_0_169_0_shell".
        std::string name = std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
        for (char& c : name) {
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// ---------------------------------------------------------------------------------------
// The same work as a one-shot `codex exec --json` run

// An event with what differs by nature between the two programs left out: item ids, raw
// texts, the thread and run ids.
EventValue comparable(EventValue event) {
    // Raw text, run id and thread id are cleared at the event level first.
    event.raw = {};
    event.run_id = {};
    event.thread_id = {};
    auto strip = [](Item& item) {
        item.id = {};
        item.raw = {};
    };
    std::visit(
        [&](auto& payload) {
            // The requires-expressions are checked per payload type at compile time: only payloads
            // with an item member have it stripped, and only those with a thread_id have it
            // cleared.
            if constexpr (requires { payload.item; }) strip(payload.item);
            if constexpr (requires { payload.thread_id; }) payload.thread_id.clear();
        },
        event.payload);
    return event;
}

// Each parameter pairs a version with a recording name that has both a transcript and a
// .exec.jsonl.
class SameAsOneShotRun : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(SameAsOneShotRun, EventsAgreeWhereTheyOverlap) {
    const auto& [version, name] = GetParam();
    std::ifstream file(fixture_path(version, std::string(name) + ".exec.jsonl"));
    // The one-shot recording must exist; without it there is nothing to compare.
    ASSERT_TRUE(file);
    EventLog log("run");
    std::vector<EventValue> one_shot;
    for (std::string line; std::getline(file, line);) {
        // Blank lines in the JSON lines file are skipped rather than decoded.
        if (line.empty()) continue;
        auto decoded = decode_codex_line(line, log);
        // Any one-shot line the decoder rejects stops the test with the decoder's message.
        ASSERT_TRUE(decoded) << decoded.error();
        one_shot.push_back(comparable(to_value(**decoded)));
    }
    std::vector<EventValue> conversation;
    // Replayed with the default script: the single prompt "run the case", with any question
    // denied.
    for (const auto& event : replay(read_transcript(version, name), {}).events) {
        // Item deltas are left out, and only the conversation's other events are compared, in
        // order, against the one-shot run.
        if (event.type != "item.delta") conversation.push_back(comparable(event));
    }
    EXPECT_EQ(conversation, one_shot);
}

INSTANTIATE_TEST_SUITE_P(Recordings, SameAsOneShotRun,
                         ::testing::Combine(::testing::ValuesIn(kVersions),
                                            ::testing::Values("shell", "deltas", "error")),
                         [](const auto& info) {
                             // Same renaming as the suite above, with the recording name in place
                             // of the case name.
                             std::string name = std::string(std::get<0>(info.param)) + "_" +
                                                std::get<1>(info.param);
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------------------
// Requests out of turn, answers and lines the protocol cannot use

constexpr const char* kThreadStarted = R"({"id":2,"result":{"thread":{"id":"t-1"}}})";
// Turn u-1 on thread t-1, in progress; this is the turn Running leaves open.
constexpr const char* kTurnStarted =
    R"({"method":"turn/started","params":{"threadId":"t-1","turn":{"id":"u-1","status":"inProgress"}}})";
// Completion of that same turn u-1.
constexpr const char* kTurnCompleted =
    R"({"method":"turn/completed","params":{"threadId":"t-1","turn":{"id":"u-1","status":"completed"}}})";

// A protocol whose thread runs its first turn.
struct Running {
    // After construction the handshake has used ids 1 and 2 and turn/start id 3, so the next
    // request the protocol writes takes id 4.
    CodexAppServerProtocol protocol{codex_thread_settings(RunnerOptions{}, conversation_request())};
    // Each step is only EXPECTed, so a failure here is reported while the test body still runs.
    Running() {
        EXPECT_TRUE(protocol.open("first"));
        EXPECT_TRUE(protocol.decode(kThreadStarted));
        EXPECT_TRUE(protocol.decode(kTurnStarted));
    }
};

// Sandbox and persistence are set here to show how they reach thread/start.
TEST(CodexAppServerProtocol, OpenHoldsTheFirstTurnUntilTheThreadIsKnown) {
    RunRequest request = conversation_request();
    request.sandbox = SandboxMode::WorkspaceWrite;
    request.persistent = true;
    CodexAppServerProtocol protocol(codex_thread_settings(RunnerOptions{}, request));
    // The quote and newline in the prompt show how text is escaped when it reaches turn/start.
    auto opened = protocol.open("say \"hi\"\n");
    ASSERT_TRUE(opened);
    // The handshake is written at once: initialize with id 1, the initialized notification, and
    // thread/start with id 2. The workspace-write sandbox appears as "workspace-write", and
    // persistent appears as ephemeral false.
    EXPECT_EQ(opened->lines_to_write,
              (std::vector<std::string>{
                  R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"velquin","version":"0.1.0"}}})",
                  R"({"method":"initialized","params":{}})",
                  R"({"id":2,"method":"thread/start","params":{"model":"mock-model","cwd":"/work","sandbox":"workspace-write","approvalPolicy":"never","ephemeral":false}})"}));
    // A message before the thread is known is refused: the first one is still held.
    EXPECT_FALSE(protocol.send_user_message("second"));
    // The held first prompt goes out only once the thread id arrives in the answer to id 2.
    auto started = protocol.decode(kThreadStarted);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->events.size(), 1u);
    EXPECT_EQ(started->events[0].type, "thread.started");
    EXPECT_EQ(started->events[0].thread_id, "t-1");
    // turn/start takes id 3 and names thread t-1, with the prompt escaped as JSON.
    EXPECT_EQ(started->lines_to_write,
              (std::vector<std::string>{
                  R"({"id":3,"method":"turn/start","params":{"input":[{"text":"say \"hi\"\n","type":"text"}],"threadId":"t-1"}})"}));
}

// With the sandbox bypassed, the Untrusted policy gives way to "never" and the sandbox becomes
// full access.
TEST(CodexAppServerProtocol, BypassedSandboxAsksNothing) {
    RunRequest request = conversation_request();
    request.dangerously_bypass_sandbox = true;
    request.approval = ApprovalPolicy::Untrusted;
    const CodexThreadSettings settings = codex_thread_settings(RunnerOptions{}, request);
    EXPECT_EQ(settings.sandbox, "danger-full-access");
    EXPECT_EQ(settings.approval_policy, "never");
    request.dangerously_bypass_sandbox = false;
    // Without the bypass, the requested policy passes through as "untrusted".
    EXPECT_EQ(codex_thread_settings(RunnerOptions{}, request).approval_policy, "untrusted");
}

// Walks a turn through its states. A message is refused while the turn runs. An interrupt is
// written once with id 4, and a second one is refused. The turn's completion ends it, after which
// an interrupt is refused and a message is accepted.
TEST(CodexAppServerProtocol, MessagesAndInterruptsOutOfTurnAreRefused) {
    Running r;
    auto during = r.protocol.send_user_message("too early");
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), "a turn is still running: send the next message when it has ended");
    auto interrupted = r.protocol.interrupt();
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->lines_to_write,
              (std::vector<std::string>{
                  R"({"id":4,"method":"turn/interrupt","params":{"threadId":"t-1","turnId":"u-1"}})"}));
    auto twice = r.protocol.interrupt();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "the turn is already being interrupted");
    auto ended = r.protocol.decode(kTurnCompleted);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->turn_ended);
    auto idle = r.protocol.interrupt();
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error(), "no turn is running");
    EXPECT_TRUE(r.protocol.send_user_message("next"));
}

// The thread is known but turn/started has not come, so there is no turn id for turn/interrupt to
// name.
TEST(CodexAppServerProtocol, InterruptBeforeTheTurnIsKnownFailsClearly) {
    CodexAppServerProtocol protocol(codex_thread_settings(RunnerOptions{}, conversation_request()));
    ASSERT_TRUE(protocol.open("first"));
    ASSERT_TRUE(protocol.decode(kThreadStarted));
    auto early = protocol.interrupt();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "the turn has not started yet: interrupt once it started");
}

struct QuestionCase {
    const char* name;
    const char* line;
    // The kind the protocol is expected to give the decoded question.
    const char* kind;
    // The decision passed to answer_permission for this case.
    bool allow;
    // The exact line the protocol must write in answer.
    const char* answer;
};

// A request's id keeps its JSON type in the answer. Allowing permissions echoes the asked
// permissions with scope "turn"; refusing them sends an empty permissions object.
const QuestionCase kQuestionCases[] = {
    {"command allowed",
     R"({"method":"item/commandExecution/requestApproval","id":7,"params":{"itemId":"c","command":"ls","cwd":"/w","reason":"why"}})",
     "command", true, R"({"id":7,"result":{"decision":"accept"}})"},
    {"command denied, string id kept as it came",
     R"({"method":"item/commandExecution/requestApproval","id":"r-7","params":{"itemId":"c","command":"ls"}})",
     "command", false, R"({"id":"r-7","result":{"decision":"decline"}})"},
    {"file change denied",
     R"({"method":"item/fileChange/requestApproval","id":8,"params":{"itemId":"f","reason":null}})",
     "file_change", false, R"({"id":8,"result":{"decision":"decline"}})"},
    {"permissions granted as asked",
     R"({"method":"item/permissions/requestApproval","id":9,"params":{"cwd":"/w","permissions":{"network":{"enabled":true}}}})",
     "permissions", true, R"({"id":9,"result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})"},
    {"permissions refused",
     R"({"method":"item/permissions/requestApproval","id":10,"params":{"cwd":"/w","permissions":{"network":{"enabled":true}}}})",
     "permissions", false, R"({"id":10,"result":{"permissions":{}}})"},
};

class PermissionAnswers : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(PermissionAnswers, AnswerInTheProtocolsWords) {
    const QuestionCase& c = GetParam();
    Running r;
    auto asked = r.protocol.decode(c.line);
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->permission_requests.size(), 1u);
    // The question must match the request's kind, and its raw text must be the request line
    // unchanged.
    const PermissionRequest question = asked->permission_requests[0];
    EXPECT_EQ(question.kind, c.kind);
    EXPECT_EQ(question.raw, c.line);
    // The reason "no" is not expected in any of the answer lines.
    auto answered = r.protocol.answer_permission(question, {c.allow, "no"});
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->lines_to_write, std::vector<std::string>{c.answer});
    // Each question is answered once.
    auto again = r.protocol.answer_permission(question, {c.allow, "no"});
    ASSERT_FALSE(again);
    // A second answer to the same question is refused, and the error names its id.
    EXPECT_EQ(again.error(), "no permission request " + question.id + " is waiting for an answer");
}

INSTANTIATE_TEST_SUITE_P(Questions, PermissionAnswers, ::testing::ValuesIn(kQuestionCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// The numeric id 7 comes back as the string "7"; arguments hold the params object's text as it
// came.
TEST(CodexAppServerProtocol, CommandQuestionCarriesItsDetails) {
    Running r;
    auto asked = r.protocol.decode(kQuestionCases[0].line);
    ASSERT_TRUE(asked);
    const PermissionRequest& question = asked->permission_requests.at(0);
    EXPECT_EQ(question.id, "7");
    EXPECT_EQ(question.command, "ls");
    EXPECT_EQ(question.cwd, "/w");
    EXPECT_EQ(question.reason, "why");
    EXPECT_EQ(question.arguments, R"({"itemId":"c","command":"ls","cwd":"/w","reason":"why"})");
}

// An unknown server request gets the JSON-RPC "method not found" code -32601 under the request's
// id, asks the client nothing, and leaves the turn running to its completion.
TEST(CodexAppServerProtocol, UnknownServerRequestIsAnsweredWithAnErrorAndTheTurnGoesOn) {
    Running r;
    auto asked = r.protocol.decode(
        R"({"method":"item/tool/requestUserInput","id":5,"params":{"questions":[]}})");
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->permission_requests.empty());
    EXPECT_EQ(asked->lines_to_write,
              (std::vector<std::string>{
                  R"({"error":{"code":-32601,"message":"velquin does not handle item/tool/requestUserInput"},"id":5})"}));
    auto ended = r.protocol.decode(kTurnCompleted);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->turn_ended);
}

// An error answer to thread/start (id 2) ends both the held turn and the conversation, writes
// nothing, and gives one error event; later messages are refused.
TEST(CodexAppServerProtocol, ThreadThatCannotStartEndsTheConversation) {
    CodexAppServerProtocol protocol(codex_thread_settings(RunnerOptions{}, conversation_request()));
    ASSERT_TRUE(protocol.open("first"));
    auto refused = protocol.decode(R"({"id":2,"error":{"code":-32600,"message":"bad cwd"}})");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->turn_ended);
    EXPECT_TRUE(refused->conversation_ended);
    EXPECT_TRUE(refused->lines_to_write.empty());
    ASSERT_EQ(refused->events.size(), 1u);
    EXPECT_EQ(*refused->events[0].error(), "codex app-server could not start the thread: bad cwd");
    auto after = protocol.send_user_message("more");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "the conversation has ended");
}

// After initialize (id 1) is refused, the server's error for thread/start is swallowed: no second
// failure and no second turn end.
TEST(CodexAppServerProtocol, RefusedHandshakeFailsTheFirstTurnOnce) {
    CodexAppServerProtocol protocol(codex_thread_settings(RunnerOptions{}, conversation_request()));
    ASSERT_TRUE(protocol.open("first"));
    auto refused = protocol.decode(R"({"id":1,"error":{"code":-32600,"message":"too old"}})");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->turn_ended);
    EXPECT_TRUE(refused->conversation_ended);
    ASSERT_EQ(refused->events.size(), 1u);
    EXPECT_EQ(*refused->events[0].error(), "codex app-server refused initialize: too old");
    auto then = protocol.decode(R"({"id":2,"error":{"code":-32600,"message":"Not initialized"}})");
    ASSERT_TRUE(then);
    EXPECT_TRUE(then->events.empty());
    EXPECT_FALSE(then->turn_ended);
    EXPECT_TRUE(then->lines_to_write.empty());
}

TEST(CodexAppServerProtocol, UnusableLinesFailNamingTheLine) {
    // The lines are, in order: not JSON, a JSON array, an object with neither method nor id, and
    // an object whose method is not a string.
    const char* const lines[] = {"not json", "[1,2]", R"({"params":{}})", R"({"method":7})"};
    for (const char* line : lines) {
        // A fresh protocol for each line, so one failure cannot affect the next.
        Running r;
        auto decoded = r.protocol.decode(line);
        ASSERT_FALSE(decoded) << line;
        EXPECT_TRUE(decoded.error().starts_with("codex app-server sent a line that is"))
            << decoded.error();
        // Each error starts with the common prefix and ends with the offending line itself.
        EXPECT_TRUE(decoded.error().ends_with(line)) << decoded.error();
    }
}

TEST(CodexAppServerProtocol, NotificationsOfOtherShapesAreSkipped) {
    Running r;
    // A notification without params, an item without an id's worth of fields, a response
    // to nothing we asked: none ends the conversation or makes an event.
    const char* const lines[] = {
        R"({"method":"turn/started"})",
        R"({"method":"item/completed","params":{"item":{"type":7}}})",
        R"({"id":99,"result":{}})",
        R"({"id":"x","result":{}})",
        R"({"method":"thread/status/changed","params":{"status":{"type":"idle"}}})",
    };
    // Each of these lines decodes without error yet gives no event and no line to write.
    for (const char* line : lines) {
        auto decoded = r.protocol.decode(line);
        ASSERT_TRUE(decoded) << line;
        EXPECT_TRUE(decoded->events.empty()) << line;
        EXPECT_TRUE(decoded->lines_to_write.empty()) << line;
    }
}

}  // namespace
}  // namespace velquin
