// Claude and Grok stream lines in, events out: scenarios of several lines share one
// decoder state, as in a run.
#include "core/events/stream_decoder.h"

#include "core/events/event_log.h"

#include <gtest/gtest.h>

#include "events/event_expect.h"

namespace velquin {
namespace {

using testing::Expect;
using testing::make_item;

// This id is passed to every decode call and to every log. expect_event checks each event's run_id
// against it.
constexpr std::string_view kRun = "run-9-9";

// A step is one input line and the events it must yield, in order. A failing step lists no events.
struct Step {
    std::string line;
    std::vector<Expect> events;
    std::string error = "";  // when set, the line must fail with this text
};

// All steps of a scenario share one decoder state. The grok flag is set once, before the first
// step.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    bool grok = false;
    std::string thread_id = "";  // the run's thread id before the scenario
};

// Expected failures are checked and skipped with continue, so whatever state the failing line left
// behind carries into the next step. The "unreadable block" scenario depends on this.
void run(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    StreamDecoderState state;
    state.grok = scenario.grok;
    for (const Step& step : scenario.steps) {
        SCOPED_TRACE(step.line);
        // The scenario's thread id is the run's fallback. In "init without session id" the events
        // take "RUN" because the line's session_id is empty.
        auto decoded = decode_stream_line(state, step.line, kRun, scenario.thread_id);
        if (!step.error.empty()) {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), step.error);
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        const auto& events = decoded.value();
        // The event count must match exactly before step.events[i] is indexed below.
        ASSERT_EQ(events.size(), step.events.size());
        // The run keeps them as records, which must read back as the same values (a
        // thread.started event takes the thread it announces).
        EventLog log{std::string(kRun)};
        // Each step stores into a fresh log that has the same thread id the decoder was given, so
        // the stored records can be compared with the decoded values.
        log.set_thread_id(scenario.thread_id);
        auto stored = log.append_values(events);
        ASSERT_EQ(stored.size(), events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            testing::expect_event(events[i], step.events[i], step.line, kRun);
            EventValue want = events[i];
            // The log files a thread.started under the thread it announces. In "init without
            // session id" the event's thread id is "RUN", but its stored record has "" because
            // started_thread is "".
            if (auto* started = std::get_if<ThreadStarted>(&want.payload)) want.thread_id = started->thread_id;
            EXPECT_EQ(to_value(stored[i]), want);
        }
    }
}

// The assistant line always carries session "S". The message id is spliced in as given, and an
// empty id makes the decoder number blocks as block_N.
std::string assistant(std::string blocks, std::string message_id = "m") {
    return R"({"type":"assistant","session_id":"S","message":{"id":")" + message_id +
           R"(","content":[)" + blocks + "]}}";
}

// extra is inserted after the message object and before the final brace, so it must begin with a
// comma, for example `,"tool_use_result":{...}`.
std::string user(std::string blocks, std::string extra = "") {
    return R"({"type":"user","session_id":"S","message":{"content":[)" + blocks + "]}" + extra + "}";
}

// A text item is always completed. Its raw text is the block as written, not the whole line.
Item text_item(std::string id, std::string type, std::string text, std::string raw) {
    Item item = make_item(std::move(id), std::move(type), "completed", std::move(raw));
    item.text = std::move(text);
    return item;
}

// The item is taken by value, so the base item stays unchanged for the item.started expectation
// that is built from it.
Item with(Item item, auto&& change) {
    change(item);
    return item;
}

// The total is an argument here. ResultMessages gives the sum itself, for example 10 + 20 + 30 +
// 40 = 100.
Usage usage_of(int64_t input, int64_t cache_creation, int64_t cache_read, int64_t output, int64_t total) {
    Usage usage;
    usage.input_tokens = input;
    usage.cache_creation_input_tokens = cache_creation;
    usage.cached_input_tokens = cache_read;
    usage.output_tokens = output;
    usage.total_tokens = total;
    return usage;
}

const std::string kText1 = R"({"type":"text","text":"one"})";
// The space after the comma is deliberate: item raw is kept byte for byte, so expectations must
// reuse these exact strings.
const std::string kText2 = R"({"type":"text", "text":"two"})";
const std::string kThink = R"({"type":"thinking","thinking":"hmm"})";
const std::string kBash = R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -l"}})";
// is_error makes the item failed, and the "Exit code 3" in the content gives exit code 3 when no
// tool_use_result says otherwise.
const std::string kBashResult =
    R"({"type":"tool_result","tool_use_id":"t1","content":"total 0\nExit code 3","is_error":true})";

// The command comes from the input's command field. An item that has just started has no exit
// code.
Item started_bash() {
    Item item = make_item("t1", "command_execution", "in_progress", kBash);
    item.command = "ls -l";
    item.tool = "Bash";
    return item;
}

// A Bash call whose result block and line extras vary; expects the completed item.
Scenario bash_result(const char* name, std::string result_block, std::string extra,
                     std::string output, std::string status, std::optional<int32_t> exit_code,
                     bool grok = false) {
    // The completed item's raw is the result block, not the tool_use block that started it.
    Item done = started_bash();
    done.raw = result_block;
    done.aggregated_output = output;
    done.status = status;
    done.exit_code = exit_code;
    // Two steps: the assistant line starts the item and records it as pending, and the user line's
    // matching tool_use_id completes it.
    return {name,
            {{assistant(kBash), {{.type = "item.started", .thread_id = "S", .item = started_bash()}}},
             {user(result_block, extra), {{.type = "item.completed", .thread_id = "S", .item = done}}}},
            grok};
}

TEST(StreamDecoder, MessagesAndBlocks) {
    // Text and thinking blocks share one counter for each message id: m_0 to m_2 on the first
    // line, then m_3 on a later line with the same id. An empty id gives block_0, and the new id n
    // restarts at n_0. After a line fails on its second block, the next text gets m_1, so the good
    // block before the failure used up its number. The result "one" differs from the last
    // assistant text "two", so it becomes an item with id "result".
    const Scenario scenarios[] = {
        {"init opens thread and turn",
         {{R"({"type":"system","subtype":"init","session_id":"S","model":"x"})",
           {{.type = "thread.started", .thread_id = "S", .started_thread = "S"},
            {.type = "turn.started", .thread_id = "S"}}}}},
        {"init without session id",
         {{R"({"type":"system","subtype":"init","session_id":""})",
           {{.type = "thread.started", .thread_id = "RUN", .started_thread = ""},
            {.type = "turn.started", .thread_id = "RUN"}}}},
         false, "RUN"},
        {"other system lines and unknown types pass through",
         {{R"({"type":"system","subtype":"compact"})", {{.type = "system", .thread_id = "RUN"}}},
          {R"({"type":"stream_event","session_id":"S2"})", {{.type = "stream_event", .thread_id = "S2"}}}},
         false, "RUN"},
        {"text and thinking blocks are numbered per message, across lines",
         {{assistant(kText1 + "," + kThink + "," + kText2),
           {{.type = "item.completed", .thread_id = "S", .item = text_item("m_0", "agent_message", "one", kText1)},
            {.type = "item.completed", .thread_id = "S", .item = text_item("m_1", "reasoning", "hmm", kThink)},
            {.type = "item.completed", .thread_id = "S", .item = text_item("m_2", "agent_message", "two", kText2)}}},
          {assistant(kText1),
           {{.type = "item.completed", .thread_id = "S", .item = text_item("m_3", "agent_message", "one", kText1)}}},
          {assistant(kText1, ""),
           {{.type = "item.completed", .thread_id = "S", .item = text_item("block_0", "agent_message", "one", kText1)}}},
          {assistant(kText2, "n"),
           {{.type = "item.completed", .thread_id = "S", .item = text_item("n_0", "agent_message", "two", kText2)}}}}},
        {"messages without usable blocks yield the base event",
         {{R"({"type":"assistant","message":{"id":"m","content":"plain text"}})", {{.type = "assistant", .thread_id = ""}}},
          {R"({"type":"assistant","message":null})", {{.type = "assistant", .thread_id = ""}}},
          {assistant(R"({"type":"image","source":{}})"), {{.type = "assistant", .thread_id = "S"}}},
          {user(R"({"type":"tool_result","tool_use_id":"never","content":"x"})"), {{.type = "user", .thread_id = "S"}}}}},
        {"an unreadable block fails the line but keeps earlier state",
         {{assistant(kText1 + R"(,{"type":"text","text":5})"), {}, "invalid type: integer, expected a string"},
          {assistant(kText2),
           {{.type = "item.completed", .thread_id = "S", .item = text_item("m_1", "agent_message", "two", kText2)}}},
          {R"({"type":"result","result":"one"})",
           {{.type = "item.completed", .thread_id = "",
             .item = text_item("result", "agent_message", "one", R"({"type":"result","result":"one"})")},
            {.type = "turn.completed", .thread_id = "", .usage = Usage{}}}}}},
        // Claude Code 2.1.346 reports a denied tool with a text under "message"; only
        // assistant and user lines read their message, and there it must be an object.
        {"a message that is not an object matters only where it is read",
         {{R"({"type":"system","subtype":"permission_denied","session_id":"S","tool_name":"Bash",)"
           R"("message":"Permission to use Bash has been denied."})",
           {{.type = "system", .thread_id = "S"}}},
          {R"({"type":"stream_event","message":[1,{"id":2}]})", {{.type = "stream_event", .thread_id = ""}}},
          {R"({"type":"system","subtype":"init","session_id":"S","message":7})",
           {{.type = "thread.started", .thread_id = "S", .started_thread = "S"},
            {.type = "turn.started", .thread_id = "S"}}},
          {R"({"type":"result","result":"done","message":"bye"})",
           {{.type = "item.completed", .thread_id = "",
             .item = text_item("result", "agent_message", "done",
                               R"({"type":"result","result":"done","message":"bye"})")},
            {.type = "turn.completed", .thread_id = "", .usage = Usage{}}}},
          {R"({"type":"assistant","message":"text"})", {}, "invalid type: string, expected struct WireMessage"},
          {R"({"type":"user","message":[]})", {}, "invalid type: array, expected struct WireMessage"},
          {R"({"type":"assistant","message":{"id":5}})", {}, "invalid type: integer, expected a string"}}},
        {"grok lines follow the same rule",
         {{R"({"type":"system","subtype":"notice","message":"sandbox is off"})", {{.type = "system", .thread_id = ""}}},
          {R"({"type":"user","message":"x"})", {}, "invalid type: string, expected struct WireMessage"}},
         true},
        {"line errors",
         {{R"({"type":"assistant","message":{"content":[],"content":[]}})", {}, "duplicate field `content`"},
          {R"({"subtype":"init"})", {}, "missing event type"},
          {R"({"type":null})", {}, "missing event type"},
          {R"({"type":"result","usage":null})", {}, "invalid type: null, expected struct WireUsage"},
          {R"({"type":"result","errors":["a",null]})", {}, "invalid type: null, expected a string"},
          {R"({"type":"result","session_id":null})", {}, "invalid type: null, expected a string"},
          {R"({"type":"result"}{})", {}, "trailing characters at column 18"},
          {assistant(R"("text")"), {}, "invalid type: string, expected struct WireBlock"}}},
    };
    // Scenarios run one after another, and each one starts from fresh state inside run.
    for (const Scenario& scenario : scenarios) run(scenario);
}

TEST(StreamDecoder, ToolCallsPairWithTheirResults) {
    // Write takes its path from file_path and starts as an "add" change.
    const std::string write = R"({"type":"tool_use","id":"w1","name":"Write","input":{"file_path":"a.txt","content":"x"}})";
    const std::string write_result = R"({"type":"tool_result","tool_use_id":"w1","content":[{"type":"text","text":"ok"}]})";
    // NotebookEdit takes its path from notebook_path and starts as an "update" change.
    const std::string edit = R"({"type":"tool_use","id":"e1","name":"NotebookEdit","input":{"notebook_path":"n.ipynb"}})";
    const std::string edit_result = R"({"type":"tool_result","tool_use_id":"e1"})";
    const std::string task = R"({"type":"tool_use","id":"k1","name":"Task","input":{"prompt":"p"}})";
    const std::string task_result = R"({"type":"tool_result","tool_use_id":"k1","content":"done"})";
    const std::string search = R"({"type":"server_tool_use","id":"s1","name":"web_search","input":{"query":"q"}})";
    // Only text parts with non-empty text are joined: the image part and the empty text are
    // skipped, which gives "a\nb".
    const std::string search_result =
        R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[{"type":"text","text":"a"},)"
        R"({"type":"image","text":"skip"},{"type":"text","text":""},{"type":"text","text":"b"}]})";

    Item written = make_item("w1", "file_change", "in_progress", write);
    // One change, with path a.txt and kind add.
    written.changes = {{"a.txt", "add"}};
    written.tool = "Write";
    Item edited = make_item("e1", "file_change", "in_progress", edit);
    edited.changes = {{"n.ipynb", "update"}};
    edited.tool = "NotebookEdit";
    Item tasked = make_item("k1", "collab_tool_call", "in_progress", task);
    tasked.tool = "Task";
    Item searched = make_item("s1", "web_search", "in_progress", search);
    searched.tool = "web_search";

    // Exit code precedence as these cases show it: a readable tool_use_result record comes first,
    // then tool_use_result text, then "Exit code N" in the content. An unreadable record, or one
    // whose code is null, falls back to the content. A success with nothing to read exits 0, while
    // a failure with nothing to read has no code.
    const Scenario scenarios[] = {
        bash_result("exit code from the output text, failed", kBashResult, "", "total 0\nExit code 3", "failed", 3),
        bash_result("success without exit information exits 0",
                    R"({"type":"tool_result","tool_use_id":"t1","content":"fine"})", "", "fine", "completed", 0),
        bash_result("failure without exit information has no exit code",
                    R"({"type":"tool_result","tool_use_id":"t1","content":"bad","is_error":true})", "", "bad",
                    "failed", std::nullopt),
        bash_result("tool_use_result record comes first", kBashResult, R"(,"tool_use_result":{"exitCode":4})",
                    "total 0\nExit code 3", "failed", 4),
        bash_result("tool_use_result text comes next", kBashResult, R"(,"tool_use_result":"Exit code 5")",
                    "total 0\nExit code 3", "failed", 5),
        bash_result("unreadable tool_use_result falls back",
                    kBashResult, R"(,"tool_use_result":{"exit_code":1,"exitCode":2})", "total 0\nExit code 3",
                    "failed", 3),
        bash_result("null exit code falls back", kBashResult, R"(,"tool_use_result":{"exit_code":null})",
                    "total 0\nExit code 3", "failed", 3),
        {"write then update result changes the kind",
         {{assistant(write), {{.type = "item.started", .thread_id = "S", .item = written}}},
          {user(write_result, R"(,"tool_use_result":{"type":"update"})"),
           {{.type = "item.completed", .thread_id = "S", .item = with(written, [&](Item& i) {
                 i.raw = write_result;
                 i.aggregated_output = "ok";
                 i.status = "completed";
                 // A tool_use_result of type "update" rewrites the change kind that was chosen
                 // when the tool started.
                 i.changes[0].kind = "update";
             })}}}}},
        {"edit path from notebook_path, create result makes it an add",
         {{assistant(edit), {{.type = "item.started", .thread_id = "S", .item = edited}}},
          {user(edit_result, R"(,"tool_use_result":{"type":"create"})"),
           {{.type = "item.completed", .thread_id = "S", .item = with(edited, [&](Item& i) {
                 i.raw = edit_result;
                 i.status = "completed";
                 // A result of type "create" turns the notebook's starting "update" into "add".
                 // This result has no content, so the output stays empty.
                 i.changes[0].kind = "add";
             })}}}}},
        {"sub-agent result names the receiver",
         {{assistant(task), {{.type = "item.started", .thread_id = "S", .item = tasked}}},
          {user(task_result, R"(,"tool_use_result":{"agentId":"","task_id":"t-7","subagent_id":"x"})"),
           {{.type = "item.completed", .thread_id = "S", .item = with(tasked, [&](Item& i) {
                 i.raw = task_result;
                 i.aggregated_output = "done";
                 i.status = "completed";
                 // The empty agentId is passed over. With both task_id and subagent_id present,
                 // task_id is the one taken.
                 i.receiver_thread_ids = {"t-7"};
             })}}}}},
        {"web search completed by the assistant, paired only once",
         {{assistant(search), {{.type = "item.started", .thread_id = "S", .item = searched}}},
          {assistant(search_result + "," + search_result),
           {{.type = "item.completed", .thread_id = "S", .item = with(searched, [&](Item& i) {
                 i.raw = search_result;
                 // The line carries the same result twice. The first copy pairs with s1 and
                 // removes it from the pending tools, so the second copy yields nothing.
                 i.aggregated_output = "a\nb";
                 i.status = "completed";
             })}}}}},
    };
    for (const Scenario& scenario : scenarios) run(scenario);
}

// Matching is case-sensitive. "Bash" is a command but "bash" is a plain tool_call. The "mcp__"
// prefix alone is enough, while "mcp_x" is not. "use_tool" is an MCP call only with the grok flag.
TEST(StreamDecoder, ToolNamesChooseTheItemType) {
    struct Case {
        const char* name;
        const char* type;
        bool grok = false;
    };
    const Case cases[] = {
        {"Bash", "command_execution"}, {"run_terminal_command", "command_execution"},
        {"Edit", "file_change"},       {"MultiEdit", "file_change"},
        {"search_replace", "file_change"}, {"write", "file_change"},
        {"Agent", "collab_tool_call"}, {"spawn_subagent", "collab_tool_call"},
        {"WebSearch", "web_search"},   {"web_fetch", "web_search"},
        {"TodoWrite", "plan_update"},  {"todo_write", "plan_update"},
        {"mcp__", "mcp_tool_call"},    {"mcp__srv__tool", "mcp_tool_call"},
        {"mcp_x", "tool_call"},        {"bash", "tool_call"},
        {"Read", "tool_call"},         {"use_tool", "tool_call"},
        {"use_tool", "mcp_tool_call", true},
    };
    for (const Case& c : cases) {
        StreamDecoderState state;
        state.grok = c.grok;
        // The tool_use block has no input, so only the name chooses the type.
        auto decoded = decode_stream_line(
            state, assistant(std::string(R"({"type":"tool_use","id":"x","name":")") + c.name + "\"}"), kRun, "");
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value().at(0).item()->type, c.type) << c.name;
        EXPECT_EQ(decoded.value().at(0).item()->tool, c.name) << "every tool item names its tool";
        // Every tool_use is recorded as pending under its id, whatever its type, so a later result
        // can pair with it.
        EXPECT_EQ(state.pending_tools.count("x"), 1u);
    }
}

// The completed item's raw is the tool's result, which does not say which tool ran: the
// name must stay on it (it used to be "" for every tool but a sub-agent's).
TEST(StreamDecoder, ToolItemsKeepTheirToolNameOnCompletion) {
    struct Case {
        const char* name;
        const char* type;
        bool grok = false;
    };
    const Case cases[] = {
        {"Read", "tool_call"},
        {"mcp__github__create_issue", "mcp_tool_call"},
        {"use_tool", "mcp_tool_call", true},
        {"Bash", "command_execution"},
    };
    for (const Case& c : cases) {
        const std::string use =
            std::string(R"({"type":"tool_use","id":"u1","name":")") + c.name + R"(","input":{}})";
        const std::string result = R"({"type":"tool_result","tool_use_id":"u1","content":"fine"})";
        Item started = make_item("u1", c.type, "in_progress", use);
        started.tool = c.name;
        // The completed item keeps the name from the started item even though the result block
        // never names it.
        Item completed = with(started, [&](Item& i) {
            i.raw = result;
            i.aggregated_output = "fine";
            i.status = "completed";
            // Only a command gets exit code 0 on success. The other types complete with no exit
            // code.
            if (i.type == "command_execution") i.exit_code = 0;
        });
        run({c.name,
             {{assistant(use), {{.type = "item.started", .thread_id = "S", .item = started}}},
              {user(result), {{.type = "item.completed", .thread_id = "S", .item = completed}}}},
             c.grok});
    }
}

// Errors are joined with "; " only on result lines that have is_error. A result text does not hide
// them, as the first case shows. A missing errors field, another line type or text that is not
// JSON gives "".
TEST(StreamDecoder, ResultLineErrors) {
    struct Case {
        const char* line;
        const char* errors;
    };
    const Case cases[] = {
        // Claude Code 2.1.346 in permission mode plan: the result says "done", the errors why.
        {R"({"type":"result","is_error":true,"result":"done","errors":["plan mode: no edits allowed"]})",
         "plan mode: no edits allowed"},
        {R"({"type":"result","is_error":true,"errors":["a","b"]})", "a; b"},
        {R"({"type":"result","is_error":true,"result":"limit"})", ""},
        {R"({"type":"assistant","errors":["not a result line"]})", ""},
        {"not json", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(stream_result_errors(c.line), c.errors) << c.line;
}

TEST(StreamDecoder, ResultMessages) {
    // The total is the sum of the four counts, 10 + 20 + 30 + 40 = 100.
    const std::string success = R"({"type":"result","result":"final","usage":{"input_tokens":10,)"
                                R"("cache_creation_input_tokens":20,"cache_read_input_tokens":30,"output_tokens":40}})";
    const std::string models =
        R"({"type":"result","total_cost_usd":0.25,"usage":{"input_tokens":10},"modelUsage":{)"
        R"("a":{"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4,"webSearchRequests":100},)"
        R"("b":{"inputTokens":5}}})";
    // When model entries exist, the total is their sum, not the top-level counts: a gives 1 + 2 +
    // 3 + 4 = 10, b gives 5, so the total is 15. webSearchRequests (100) is not added, and the
    // top-level input of 10 is kept as it is.
    Usage model_usage = usage_of(10, 0, 0, 0, 15);
    model_usage.total_cost_usd = 0.25;
    model_usage.model_usage["a"] = {1, 2, 3, 4, 100, 0, 0, 0};
    model_usage.model_usage["b"] = {5, 0, 0, 0, 0, 0, 0, 0};
    // Adding 5 to the largest int64 would overflow, so the total stops at that maximum.
    const std::string huge = R"({"type":"result","usage":{"input_tokens":9223372036854775807,"output_tokens":5}})";

    // The "failure texts" cases show the precedence of the error text: a non-empty result comes
    // first, then the errors joined with "; ", then a fixed text that names the CLI. The grok case
    // shows that an empty result counts as none. A result line's thread id comes only from its own
    // session_id.
    const Scenario scenarios[] = {
        {"new final text becomes an item; total from the four counts",
         {{success,
           {{.type = "item.completed", .thread_id = "", .item = text_item("result", "agent_message", "final", success)},
            {.type = "turn.completed", .thread_id = "", .usage = usage_of(10, 20, 30, 40, 100)}}}}},
        {"final text equal to the last assistant text is not repeated",
         {{assistant(R"({"type":"text","text":"final"})"),
           {{.type = "item.completed", .thread_id = "S",
             .item = text_item("m_0", "agent_message", "final", R"({"type":"text","text":"final"})")}}},
          {success, {{.type = "turn.completed", .thread_id = "", .usage = usage_of(10, 20, 30, 40, 100)}}}}},
        {"total from the model entries when there are any",
         {{models, {{.type = "turn.completed", .thread_id = "", .usage = model_usage}}}}},
        {"total saturates instead of overflowing",
         {{huge, {{.type = "turn.completed", .thread_id = "",
                   .usage = usage_of(9223372036854775807, 0, 0, 5, 9223372036854775807)}}}}},
        {"failure texts",
         {{R"({"type":"result","is_error":true,"result":"limit","errors":["x"]})",
           {{.type = "turn.failed", .thread_id = "", .usage = Usage{}, .error = "limit"}}},
          {R"({"type":"result","is_error":true,"result":null,"errors":["a","b"]})",
           {{.type = "turn.failed", .thread_id = "", .usage = Usage{}, .error = "a; b"}}},
          {R"({"type":"result","is_error":true,"session_id":"S"})",
           {{.type = "turn.failed", .thread_id = "S", .usage = Usage{}, .error = "claude run failed"}}}}},
        {"grok names itself in the failure text",
         {{R"({"type":"result","is_error":true,"result":""})",
           {{.type = "turn.failed", .thread_id = "", .usage = Usage{}, .error = "grok run failed"}}}},
         true},
    };
    for (const Scenario& scenario : scenarios) run(scenario);
}

TEST(StreamDecoder, GrokToolResults) {
    // Double quotes and backslashes are escaped so that JSON text can sit inside a JSON string as
    // the tool's content.
    auto content_string = [](std::string json_text) {
        std::string escaped;
        for (char c : json_text) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        return "\"" + escaped + "\"";
    };
    auto result_block = [](std::string id, std::string content) {
        return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + content + "}";
    };
    // The output array is non-empty, so it is decoded as bytes and output_for_prompt is not used.
    const std::string bytes = content_string(R"({"output":[111,107],"output_for_prompt":"p"})");
    // With the grok flag, the record's exitCode 7 beats the "Exit code 9" inside its text. Without
    // the flag the whole string is plain text and 9 is parsed from it.
    const std::string exit_record = content_string(R"({"exitCode":7,"text":"Exit code 9"})");
    const std::string agent = content_string(R"({"subagent_id":"sub-1"})");
    const std::string task = R"({"type":"tool_use","id":"k1","name":"spawn_subagent"})";
    Item tasked = make_item("k1", "collab_tool_call", "in_progress", task);
    tasked.tool = "spawn_subagent";

    const Scenario scenarios[] = {
        bash_result("output bytes become the text", result_block("t1", bytes), "", "ok", "completed", 0, true),
        bash_result("exit code record in the content string wins over the text",
                    result_block("t1", exit_record), "", R"({"exitCode":7,"text":"Exit code 9"})", "completed", 7,
                    true),
        bash_result("without the flag the content string is plain text", result_block("t1", exit_record), "",
                    R"({"exitCode":7,"text":"Exit code 9"})", "completed", 9, false),
        {"sub-agent id from the content string",
         {{assistant(task), {{.type = "item.started", .thread_id = "S", .item = tasked}}},
          {user(result_block("k1", agent)),
           {{.type = "item.completed", .thread_id = "S", .item = with(tasked, [&](Item& i) {
                 i.raw = result_block("k1", agent);
                 i.aggregated_output = R"({"subagent_id":"sub-1"})";
                 i.status = "completed";
                 i.receiver_thread_ids = {"sub-1"};
             })}}}},
         true},
    };
    for (const Scenario& scenario : scenarios) run(scenario);
}

// A single bad part, either a non-string text or a bare string element, empties the whole result
// instead of keeping the good parts. Empty arrays, numbers and objects also give "". With the grok
// flag, a JSON string with a byte array under output is decoded. An empty array falls back to
// output_for_prompt, or to the raw string if there is none. A non-array output, a value of 256, or
// text that is not JSON is kept verbatim, and bytes that are not valid UTF-8 become replacement
// characters.
TEST(ToolResultText, ContentValues) {
    struct Case {
        std::optional<std::string> content;
        bool grok;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, false, ""},
        {R"("plain")", false, "plain"},
        {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", false, "a\nb"},
        {R"([{"type":"text","text":"a"},{"type":"text","text":1}])", false, ""},
        {R"([{"type":"text","text":"a"},"b"])", false, ""},
        {R"([])", false, ""},
        {R"(42)", false, ""},
        {R"({"text":"a"})", false, ""},
        {R"("{\"output\":[104,105]}")", true, "hi"},
        {R"("{\"output\":[104,105]}")", false, R"({"output":[104,105]})"},
        {R"("{\"output\":[],\"output_for_prompt\":\"p\"}")", true, "p"},
        {R"("{\"output\":[]}")", true, R"({"output":[]})"},
        {R"("{\"output\":\"ok\",\"output_for_prompt\":\"p\"}")", true, R"({"output":"ok","output_for_prompt":"p"})"},
        {R"("{\"output\":[256]}")", true, R"({"output":[256]})"},
        {R"("not json")", true, "not json"},
        {R"("{\"output\":[255,111,226,130]}")", true, "\xEF\xBF\xBDo\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool_result_text(c.content ? std::optional<std::string_view>(*c.content) : std::nullopt, c.grok),
                  c.text)
            << c.content.value_or("<absent>") << " grok=" << c.grok;
    }
}

// The marker must be exactly "Exit code " with one space. After it may come one '-' and then
// digits, and non-digit characters after the digits are ignored. "1-2", "+1", "--1" and values
// beyond int32 give no code. Only the first marker counts, so "x" after it gives no code even
// though a later marker has 4.
TEST(ToolResultText, ExitCodeInText) {
    struct Case {
        const char* text;
        std::optional<int32_t> code;
    };
    const Case cases[] = {
        {"Exit code 0", 0},
        {"failed\nExit code 127\nmore", 127},
        {"Exit code -1", -1},
        {"Exit code 12abc", 12},
        {"Exit code 2147483647", 2147483647},
        {"Exit code 2147483648", std::nullopt},
        {"Exit code -", std::nullopt},
        {"Exit code 1-2", std::nullopt},
        {"Exit code --1", std::nullopt},
        {"Exit code +1", std::nullopt},
        {"Exit code  1", std::nullopt},
        {"exit code 1", std::nullopt},
        {"Exit code x Exit code 4", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_exit_code_text(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace velquin
