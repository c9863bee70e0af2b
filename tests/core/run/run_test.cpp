// Whole runs through launch_agent with generated stand-in agents.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <vector>
#include <signal.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors/fault_injection.h"
#include "core/events/event_chunk.h"
#include "core/process/supervised_child.h"
#include "core/run/launch.h"
#include "core/runtime/runtime.h"
#include "core/text/text_span.h"
#include "support/stand_in.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

constexpr const char* kThreadStarted = R"({"type":"thread.started","thread_id":"T1"})";
constexpr const char* kTurnStarted = R"({"type":"turn.started"})";

std::string message_item(const std::string& text) {
    return R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":")" + text +
           R"("}})";
}
std::string turn_completed(int input, int output) {
    return R"({"type":"turn.completed","usage":{"input_tokens":)" + std::to_string(input) +
           R"(,"output_tokens":)" + std::to_string(output) + "}}";
}

// A stand-in that swallows its stdin, prints `lines` and runs `tail` (shell).
std::string printing_agent(const TempDir& dir, const std::vector<std::string>& lines,
                           const std::string& tail = "exit 0") {
    std::string body = "#!/bin/sh\ncat >/dev/null\n";
    for (const auto& line : lines) body += "printf '%s\\n' '" + line + "'\n";
    body += tail + "\n";
    return dir.script("agent.sh", body);
}

std::shared_ptr<const RunnerOptions> options_for(const std::string& executable,
                                                 AgentKind agent = AgentKind::Codex) {
    auto options = std::make_shared<RunnerOptions>();
    options->executable = executable;
    options->agent = agent;
    return options;
}

RunRequest prompt(const std::string& text) {
    RunRequest request;
    request.prompt = text;
    return request;
}

std::shared_ptr<const RunReport> run(std::shared_ptr<const RunnerOptions> options,
                                     RunRequest request) {
    auto session = start_run(std::move(options), std::move(request));
    if (!session) {
        auto report = std::make_shared<RunReport>();
        report->error = session.error();
        return report;
    }
    return session.value()->wait_blocking();
}

TEST(Run, SilentAgentSucceedsWithEmptyOutcome) {
    TempDir dir;
    auto report = run(options_for(printing_agent(dir, {})), prompt("hi"));
    EXPECT_FALSE(report->error.has_value());
    const Outcome& outcome = report->outcome;
    EXPECT_TRUE(outcome.events.empty());
    EXPECT_EQ(outcome.thread_id, "");
    EXPECT_EQ(outcome.final_message, "");
    EXPECT_EQ(outcome.usage, Usage{});
    EXPECT_EQ(outcome.run_id.rfind("run-", 0), 0u);
    EXPECT_GT(to_epoch_ms(outcome.finished_at), 0.0);
    EXPECT_LE(outcome.started_at, outcome.finished_at);
}

TEST(Run, KeepsThreadLastMessageLastUsageAndAllEvents) {
    TempDir dir;
    auto report = run(options_for(printing_agent(dir, {R"({"type":"turn.started"})", kThreadStarted,
                                                       message_item("first"), turn_completed(1, 2),
                                                       message_item("second"), turn_completed(3, 4)})),
                      prompt("hi"));
    ASSERT_FALSE(report->error.has_value()) << report->error->message();
    const Outcome& outcome = report->outcome;
    ASSERT_EQ(outcome.events.size(), 6u);
    EXPECT_EQ(outcome.events.at(0)->str(EventField::ThreadId), "");  // before the thread was known
    EXPECT_EQ(outcome.events.at(2)->str(EventField::ThreadId), "T1");
    EXPECT_EQ(outcome.events.at(5)->str(EventField::RunId), outcome.run_id);
    EXPECT_EQ(outcome.thread_id, "T1");
    EXPECT_EQ(outcome.final_message, "second");
    EXPECT_EQ(outcome.usage.input_tokens, 3);
    EXPECT_EQ(outcome.usage.output_tokens, 4);
}

// The final message is read from its event's line, unescaped when read, rather than kept
// as a second copy of a text that may be megabytes long: an outcome that keeps its
// events points into the line; one that keeps none holds a long line's chunk, and copies
// a short message (its chunk holds hundreds of other events).
TEST(Run, TheFinalMessageIsReadFromItsLine) {
    TempDir dir;
    const std::string long_text(EventChunk::kDefaultBytes, 'y');
    struct Case {
        const char* name;
        std::string written;  // as the agent writes it, escapes and all
        std::string text;
        bool keep;
    };
    const Case cases[] = {
        {"kept events, escaped", R"(say \"hi\"\nbye)", "say \"hi\"\nbye", true},
        {"kept events, long", long_text, long_text, true},
        {"no events kept, short", R"(tab\there)", "tab\there", false},
        {"no events kept, long", long_text, long_text, false},
    };
    for (const Case& c : cases) {
        RunRequest request = prompt("hi");
        request.delivery.keep = c.keep;
        auto report = run(options_for(printing_agent(dir, {kThreadStarted, message_item(c.written),
                                                           turn_completed(1, 1)})),
                          std::move(request));
        ASSERT_FALSE(report->error.has_value()) << c.name << ": " << report->error->message();
        const Outcome& outcome = report->outcome;
        EXPECT_EQ(outcome.final_message.str(), c.text) << c.name;
        if (c.keep) {
            const std::string_view line = outcome.events.at(1)->text(EventField::Raw).bytes;
            EXPECT_TRUE(lies_within(outcome.final_message.stored().bytes, line)) << c.name;
        }
    }
}

struct ClassifyCase {
    const char* name;
    std::vector<std::string> lines;
    std::string tail;
    ErrorKind kind;
    std::string message;
};

TEST(Run, ClassifiesTheTerminalErrorInOrder) {
    const ClassifyCase cases[] = {
        {"turn failed beats exit status",
         {kThreadStarted, R"({"type":"turn.failed","error":{"message":"boom"}})"}, "exit 1",
         ErrorKind::Codex, "codex turn failed: boom"},
        {"empty error event",
         {R"({"type":"error","message":""})"}, "exit 0", ErrorKind::Codex, "codex error event"},
        {"error event message",
         {R"({"type":"error","message":"bad"})"}, "exit 0", ErrorKind::Codex, "codex error: bad"},
        {"exit code with stderr", {kThreadStarted}, "echo oops >&2; exit 3", ErrorKind::Exit,
         "agent exited with code 3"},
        {"killed by a signal", {}, "kill -9 $$", ErrorKind::Exit, "agent exited with code -1"},
        {"invalid json on line 4", {kThreadStarted, "   ", kTurnStarted, "{nope"}, "exit 0",
         ErrorKind::Decode, "decode agent JSONL line 4: "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto report = run(options_for(printing_agent(dir, c.lines, c.tail)), prompt("hi"));
        ASSERT_TRUE(report->error.has_value()) << c.name;
        EXPECT_EQ(report->error->kind(), c.kind) << c.name;
        EXPECT_EQ(report->error->message().substr(0, c.message.size()), c.message) << c.name;
        if (c.kind == ErrorKind::Exit && std::string(c.name) == "exit code with stderr") {
            EXPECT_EQ(report->error->code(), 3);
            EXPECT_EQ(report->error->stderr_text(), "oops\n");
            EXPECT_EQ(report->outcome.stderr_text, "oops\n");
        }
        if (c.kind == ErrorKind::Decode) {
            EXPECT_EQ(report->error->line(), 4u);
            EXPECT_EQ(report->error->raw_line(), "{nope");
            EXPECT_EQ(report->outcome.events.size(), 2u);  // lines 1 and 3
        }
    }
}

TEST(Run, ErrorFollowedByAnotherEventDoesNotFail) {
    TempDir dir;
    auto report = run(options_for(printing_agent(
                          dir, {R"({"type":"error","message":"transient"})", turn_completed(1, 1)})),
                      prompt("hi"));
    EXPECT_FALSE(report->error.has_value());
}

TEST(Run, ReaderErrorsBecomeDecodeErrors) {
    TempDir dir;
    auto options = std::make_shared<RunnerOptions>(*options_for(
        dir.script("long.sh", "#!/bin/sh\nprintf '%s\\n' '{\"type\":\"x\"}'\nprintf '%0100d\\n' 0\n")));
    options->scan_max_bytes = 50;
    auto report = run(options, prompt("hi"));
    ASSERT_TRUE(report->error.has_value());
    EXPECT_EQ(report->error->message(), "decode agent JSONL line 2: max line length exceeded");

    auto invalid = run(options_for(dir.script("bad.sh", "#!/bin/sh\nprintf '\\377\\n'\n")), prompt("hi"));
    ASSERT_TRUE(invalid->error.has_value());
    EXPECT_EQ(invalid->error->message(), "decode agent JSONL line 1: Unable to decode input as UTF8");
}

TEST(Run, AgentReceivesInputEnvironmentAndLaunchErrors) {
    TempDir dir;
    const std::string out = (dir.path() / "seen").string();
    auto script = dir.script("env.sh", "#!/bin/sh\ncat > " + out + "\necho \"$VQ_A $VQ_B\" >> " + out + "\n");
    auto options = std::make_shared<RunnerOptions>(*options_for(script));
    options->env = {{"VQ_A", "runner"}, {"VQ_B", "runner"}};
    RunRequest request = prompt("do it");
    request.stdin_text = "data";
    request.env = {{"VQ_B", "request"}};
    auto report = run(options, request);
    EXPECT_FALSE(report->error.has_value());
    std::ifstream seen(out);
    std::string content((std::istreambuf_iterator<char>(seen)), {});
    EXPECT_EQ(content, "do it\n\n<stdin>\ndata\n</stdin>\nrunner request\n");

    const std::string missing_path = (dir.path() / "missing").string();
    auto missing = start_run(options_for(missing_path), prompt("hi"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "agent process error: No such file or directory (os error 2): program '" + missing_path +
                  "' not found");

    auto refused = start_run(options_for(script), RunRequest{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::PromptRequired);
}

TEST(Run, RunIdsAreUniqueAndOrdered) {
    const std::string first = next_run_id();
    const std::string second = next_run_id();
    auto sequence = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(sequence(second), sequence(first) + 1);
}

// Cancellation must stop the run whatever the agent does with its output.
struct CancelCase {
    const char* name;
    std::string body;
    size_t processes = 1;  // the agent, and what it announces in $PIDS
};

std::vector<pid_t> read_pids(const std::string& path) {
    std::ifstream in(path);
    std::vector<pid_t> pids;
    pid_t pid = 0;
    while (in >> pid) pids.push_back(pid);
    return pids;
}

bool all_gone(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        if (testing::process_exists(pid)) return false;
    }
    return true;
}

TEST(Run, CancelStopsTheAgentAndEverythingItStartedWhateverItDoes) {
    const CancelCase cases[] = {
        {"keeps printing", "while :; do printf '%s\\n' '{\"type\":\"turn.started\"}'; done"},
        {"closed stdout and keeps running", "exec >&-\nexec sleep 60"},
        {"ignores SIGTERM", "trap '' TERM\nexec sleep 60"},
        {"descendant holds the pipes", "sleep 60 &\necho $! >> \"$PIDS\"\nexec sleep 60", 2},
        {"descendant in its own session", "setsid sleep 60 &\necho $! >> \"$PIDS\"\nexec sleep 60", 2},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string pid_file = (dir.path() / "pids").string();
        auto script = dir.script("agent.sh", "#!/bin/sh\nPIDS=" + pid_file + "\n" + c.body + "\n");
        // The agent's own pid comes first, written before the script runs its case.
        script = dir.script("start.sh", "#!/bin/sh\necho $$ > " + pid_file + ".new\nmv " + pid_file +
                                            ".new " + pid_file + "\nexec " + script + "\n");
        auto session = start_run(options_for(script), prompt("hi"));
        ASSERT_TRUE(session.ok()) << c.name;
        ASSERT_TRUE(eventually([&] { return read_pids(pid_file).size() == c.processes; })) << c.name;
        const std::vector<pid_t> tree = read_pids(pid_file);
        const auto cancelled_at = std::chrono::steady_clock::now();
        session.value()->cancel();
        auto report = session.value()->wait_blocking();
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kStopGrace + 1s) << c.name;
        ASSERT_TRUE(report->error.has_value()) << c.name;
        EXPECT_EQ(report->error->message(), "agent run cancelled") << c.name;
        EXPECT_TRUE(eventually([&] { return all_gone(tree); })) << c.name;
        // The stream ends after the report; cancelling again changes nothing.
        while (session.value()->next_event_blocking()) {
        }
        session.value()->cancel();
        EXPECT_EQ(session.value()->wait_blocking(), report);
    }
}

// An agent that exits but leaves a process holding its output pipes: the run ends after
// the drain grace, not when that process does, and a cancel ends the drain at once.
TEST(Run, FinishesDespiteWhatTheAgentLeftHoldingItsPipes) {
    for (const bool cancel : {false, true}) {
        TempDir dir;
        const std::string pid_file = (dir.path() / "pids").string();
        auto script = printing_agent(dir, {kThreadStarted, turn_completed(1, 1)},
                                     "sleep 30 &\necho $! > " + pid_file + "\nexit 0");
        auto session = start_run(options_for(script), prompt("hi"));
        ASSERT_TRUE(session.ok());
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
        if (cancel) {
            // Both events are in before the cancel, so the outcome keeps them.
            ASSERT_TRUE(session.value()->next_event_blocking().has_value());
            ASSERT_TRUE(session.value()->next_event_blocking().has_value());
            session.value()->cancel();
        }
        auto report = session.value()->wait_blocking();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, cancel ? kPipeDrainGrace : kPipeDrainGrace + 5s) << cancel;
        if (!cancel) {
            EXPECT_FALSE(report->error.has_value());
        }
        EXPECT_EQ(report->outcome.events.size(), 2u) << cancel;
        for (pid_t pid : read_pids(pid_file)) ::kill(pid, SIGKILL);  // started by our script
    }
}

// Whatever throws inside a run's tasks, the run still ends with a report naming it, its
// stream ends, and its agent does not live on.
TEST(Run, AFaultInsideTheRunStillPublishesAReport) {
    TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    auto script = printing_agent(dir, {kThreadStarted}, "echo $$ > " + pid_file + "\nexec sleep 60");
    for (const char* point : {"launch", "spawn", "driver", "publish"}) {
        std::filesystem::remove(pid_file);
        arm_fault(point);
        auto session = start_run(options_for(script), prompt("hi"));
        std::optional<RunError> error;
        if (!session.ok()) {
            error = session.error();
        } else {
            if (std::string(point) == "publish") {
                ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); })) << point;
                session.value()->cancel();  // the agent must end before the report is made
            }
            while (session.value()->next_event_blocking()) {
            }
            error = session.value()->wait_blocking()->error;
        }
        disarm_faults();
        ASSERT_TRUE(error.has_value()) << point;
        EXPECT_EQ(error->message(), std::string("agent process error: internal error: injected fault at ") + point);
        for (pid_t pid : read_pids(pid_file)) {
            EXPECT_TRUE(eventually([&] { return !testing::process_exists(pid); })) << point;
        }
    }
}

// A line the run cannot store (here past a lowered limit on how far into its chunk a
// text may lie: the real one is 4 GiB) fails the run at that line, stops the agent and
// keeps every event before it. Such a failure used to end the run with no events.
TEST(Run, ALineThatCannotBeStoredKeepsTheEventsBeforeIt) {
    TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    constexpr size_t kLimit = 256 * 1024;
    set_text_offset_limit_for_testing(kLimit);
    auto report = run(options_for(printing_agent(
                          dir, {kThreadStarted, message_item("kept"), message_item(std::string(kLimit, 'x'))},
                          "echo $$ > " + pid_file + "\nexec sleep 60")),
                      prompt("hi"));
    set_text_offset_limit_for_testing(0);
    ASSERT_TRUE(report->error.has_value());
    EXPECT_EQ(report->error->message(),
              "agent process error: internal error: event text lies beyond 4 GiB into its chunk");
    ASSERT_EQ(report->outcome.events.size(), 2u);
    EXPECT_EQ(report->outcome.events.at(1)->str(EventField::ItemText), "kept");
    EXPECT_EQ(report->outcome.final_message, "kept");
    for (pid_t pid : read_pids(pid_file)) {
        EXPECT_TRUE(eventually([&] { return !testing::process_exists(pid); }));
    }
}

TEST(Run, GrokPromptFileIsGoneAfterTheRunWhateverTheEnding) {
    TempDir dir;
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    for (const std::string tail : {"exit 0", "exit 5"}) {
        // A Grok program is asked for its output format before the run.
        const std::string agent = dir.script(
            "grok.sh", "#!/bin/sh\ncase \"$*\" in *--help*) echo streaming-json; exit 0;; esac\n"
                       "cat >/dev/null\n" + tail + "\n");
        auto report = run(options_for(agent, AgentKind::Grok), prompt("hi"));
        ASSERT_TRUE(report->error.has_value() == (tail == "exit 5"));
        EXPECT_EQ(testing::count_entries(tmp.path().c_str()), 0u);
    }
    auto missing = start_run(options_for("/nonexistent/grok", AgentKind::Grok), prompt("hi"));
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(testing::count_entries(tmp.path().c_str()), 0u);
    ::unsetenv("TMPDIR");
}

TEST(Session, StreamsEveryEventThenEndsAndWaitRepeats) {
    TempDir dir;
    auto session = start_run(options_for(printing_agent(dir, {kThreadStarted, kTurnStarted,
                                                               message_item("m"), turn_completed(1, 1)})),
                             prompt("hi"));
    ASSERT_TRUE(session.ok());
    std::vector<std::string> types;
    while (auto event = session.value()->next_event_blocking()) types.push_back((*event)->str(EventField::Type));
    EXPECT_EQ(types, (std::vector<std::string>{"thread.started", "turn.started", "item.completed",
                                               "turn.completed"}));
    // After the end of the stream the report exists already.
    auto report = session.value()->try_result();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(session.value()->thread_id(), "T1");
    EXPECT_EQ(report->outcome.thread_id, "T1");
    EXPECT_EQ(session.value()->wait_blocking(), report);
    EXPECT_FALSE(session.value()->next_event_blocking().has_value());
}

// A run that keeps no events hands out each on its own, so that a reader holding a few
// of them does not hold the chunks (hundreds of events each) they came in; a run that
// keeps them shares their chunks with its outcome.
TEST(Session, EventsOfARunThatKeepsNoneComeAlone) {
    TempDir dir;
    auto script = printing_agent(dir, {kThreadStarted, message_item("a"), message_item("b"), turn_completed(1, 1)});
    for (const bool keep : {false, true}) {
        RunRequest request = prompt("hi");
        request.delivery.keep = keep;
        auto session = start_run(options_for(script), std::move(request));
        ASSERT_TRUE(session.ok());
        std::vector<EventPtr> events;
        while (auto event = session.value()->next_event_blocking()) events.push_back(*event);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[2]->str(EventField::ItemText), "b");
        EXPECT_EQ(events[2]->str(EventField::RunId), session.value()->id());
        const bool shared = !events[1].owner_before(events[2]) && !events[2].owner_before(events[1]);
        EXPECT_EQ(shared, keep);
    }
}

// With a bound on unread events, an agent whose session is not read is held back on its
// writes (its output is no longer read), and whatever the caller does next ends the
// pause: reading on gets every event, a cancel or a wait for the report ends the run,
// releasing the session lets the agent finish. Without the bound such an agent wrote on
// and its events piled up in memory.
TEST(Session, ABoundOnUnreadEventsHoldsTheAgentBackUntilTheCallerActs) {
    TempDir dir;
    constexpr int kLines = 40000;  // about 8 MiB of events, far past the bound and a pipe
    const std::string done_file = (dir.path() / "done").string();
    const std::string line = message_item(std::string(150, 'x'));
    auto script = dir.script("agent.sh", "#!/bin/sh\ncat >/dev/null\nprintf '%s\\n' '" + std::string(kThreadStarted) +
                                             "'\nyes '" + line + "' | head -n " + std::to_string(kLines) +
                                             "\ntouch " + done_file + "\n");
    auto options = std::make_shared<RunnerOptions>(*options_for(script));
    options->max_buffered_bytes = 256 * 1024;
    enum class Next { Read, Cancel, Wait, Release };
    for (Next next : {Next::Read, Next::Cancel, Next::Wait, Next::Release}) {
        std::filesystem::remove(done_file);
        auto started = start_run(options, prompt("hi"));
        ASSERT_TRUE(started.ok());
        SessionPtr session = std::move(started).value();
        // Held back: a second after its first event the agent has not finished printing.
        ASSERT_TRUE(session->next_event_blocking().has_value());
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(std::filesystem::exists(done_file)) << static_cast<int>(next);
        switch (next) {
            case Next::Read: {
                size_t events = 1;
                while (session->next_event_blocking()) ++events;
                EXPECT_EQ(events, kLines + 1u);
                auto report = session->wait_blocking();
                EXPECT_FALSE(report->error.has_value());
                EXPECT_EQ(report->outcome.events.size(), kLines + 1u);
                break;
            }
            case Next::Cancel: {
                session->cancel();
                auto report = session->wait_blocking();
                ASSERT_TRUE(report->error.has_value());
                EXPECT_EQ(report->error->kind(), ErrorKind::Cancelled);
                break;
            }
            case Next::Wait: {
                auto report = session->wait_blocking();
                EXPECT_FALSE(report->error.has_value());
                EXPECT_EQ(report->outcome.events.size(), kLines + 1u);
                break;
            }
            case Next::Release:
                session.reset();
                EXPECT_TRUE(eventually([&] { return std::filesystem::exists(done_file); }));
                break;
        }
    }
}

// The deadline forms answer "not yet" while the agent runs, and the real answer once it
// ended; a watch hears the end. pid and argv name the agent that was started.
TEST(Session, DeadlineWaitsWatchPidAndArgv) {
    TempDir dir;
    const std::string script = printing_agent(dir, {kThreadStarted}, "exec sleep 60");
    auto started = start_run(options_for(script), prompt("hi"));
    ASSERT_TRUE(started.ok());
    Session& session = *started.value();
    EXPECT_GT(session.pid(), 0);
    ASSERT_FALSE(session.argv().empty());
    EXPECT_EQ(session.argv().front(), script);

    std::error_code error;
    auto notifier = ReadinessNotifier::create(error);
    ASSERT_NE(notifier, nullptr);
    session.watch(std::make_shared<ReadinessWatch>(notifier, 3));

    std::vector<EventPtr> events;
    const auto far = std::chrono::steady_clock::now() + 30s;
    while (events.empty() && std::chrono::steady_clock::now() < far) {
        session.next_events_until(events, 10, far);
    }
    ASSERT_EQ(events.size(), 1u);  // thread.started, then the agent sleeps
    events.clear();
    const auto past = std::chrono::steady_clock::now() - 1s;
    EXPECT_FALSE(session.next_events_until(events, 10, past));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(session.wait_until(past), nullptr);
    EXPECT_FALSE(session.try_next_events(events, 10));

    session.cancel();
    std::shared_ptr<const RunReport> report;
    while (!report && std::chrono::steady_clock::now() < far) report = session.wait_until(far);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->error->message(), "agent run cancelled");
    // The end of the stream follows the report, and the watch heard it.
    EXPECT_TRUE(eventually([&] { return session.try_next_events(events, 10); }));
    EXPECT_TRUE(notifier->wait_readable(0));
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{3}));
}

// The launch goes on on the runtime; `done` hears the session, or the launch error.
TEST(Session, StartRunThenDeliversTheSessionOrTheError) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string executable;
        bool launched;
    };
    const Case cases[] = {
        {"an agent that starts", printing_agent(dir, {kThreadStarted}), true},
        {"a missing program", (dir.path() / "missing").string(), false},
    };
    for (const Case& c : cases) {
        std::promise<Result<SessionPtr>> delivered;
        start_run_then(options_for(c.executable), prompt("hi"), nullptr,
                       [&](Result<SessionPtr> result) { delivered.set_value(std::move(result)); });
        auto future = delivered.get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << c.name;  // a hang catcher
        Result<SessionPtr> result = future.get();
        ASSERT_EQ(result.ok(), c.launched) << c.name;
        if (c.launched) {
            EXPECT_EQ(result.value()->wait_blocking()->outcome.thread_id, "T1") << c.name;
        } else {
            EXPECT_EQ(result.error().kind(), ErrorKind::Process) << c.name;
        }
    }
}

TEST(Run, ManyShortRunsLeakNothing) {
    TempDir dir;
    auto options = options_for(printing_agent(dir, {kThreadStarted, turn_completed(1, 1)}));
    run(options, prompt("warm up"));  // the runtime's own threads and descriptors
    const size_t descriptors = testing::open_descriptor_count();
    const size_t threads = testing::thread_count();
    std::vector<SessionPtr> sessions;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 30; ++i) sessions.push_back(start_run(options, prompt("hi")).value());
        for (auto& session : sessions) {
            auto report = session->wait_blocking();
            EXPECT_FALSE(report->error.has_value()) << report->error->message();
        }
        sessions.clear();
    }
    EXPECT_LE(testing::open_descriptor_count(), descriptors);
    EXPECT_LE(testing::thread_count(), threads);
    EXPECT_EQ(testing::zombie_children(), 0u);
}

}  // namespace
}  // namespace velquin
