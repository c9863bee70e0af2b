// Codex JSONL lines in, one event (or an error text) out.
#include "core/events/codex_decoder.h"

#include <gtest/gtest.h>

#include "events/event_expect.h"

namespace velquin {
namespace {

using testing::Expect;
using testing::make_item;

// The run id given to each fresh log and to the event checker.
constexpr std::string_view kRun = "run-1-1";

// Sets only the three basic counts, so every other Usage field keeps its default, which the
// expectations below rely on.
Usage usage_of(int64_t input, int64_t cached, int64_t output) {
    Usage usage;
    usage.input_tokens = input;
    usage.cached_input_tokens = cached;
    usage.output_tokens = output;
    return usage;
}

// The usage expected from the fully filled turn.completed line. total_tokens sits at the int64
// maximum, the max output is negative, and the camelCase model_usage keys land in ModelUsage's
// snake_case fields. The unknown future key is ignored.
Usage full_usage() {
    Usage usage = usage_of(10, 2, 7);
    usage.cache_creation_input_tokens = 3;
    usage.reasoning_output_tokens = 4;
    usage.total_tokens = 9223372036854775807;
    usage.total_cost_usd = 0.5;
    ModelUsage model;
    model.input_tokens = 1;
    model.output_tokens = 2;
    model.cache_read_input_tokens = 3;
    model.cache_creation_input_tokens = 4;
    model.web_search_requests = 5;
    model.cost_usd = 6;
    model.context_window = 7;
    model.max_output_tokens = -8;
    usage.model_usage["m"] = model;
    return usage;
}

// The item expected from kFullItem. raw is the item's own JSON text as written, and changes keep
// their listed order whatever the member order inside each change.
Item full_item(std::string raw) {
    Item item = make_item("i1", "file_change", "completed", std::move(raw));
    item.text = "t";
    item.message = "msg";
    item.command = "ls";
    item.aggregated_output = "a\nb";
    item.exit_code = -1;
    item.changes = {{"x.rs", "add"}, {"y.rs", "delete"}};
    item.tool = "tool";
    item.sender_thread_id = "s";
    item.receiver_thread_ids = {"r1", "r2"};
    return item;
}

// When event is set, decoding must succeed and match it. When event is nullopt, decoding must fail
// with exactly the error text.
struct Case {
    const char* name;
    std::string line;
    std::string thread_id;  // the run's current thread id
    std::optional<Expect> event;
    // Defaults to empty, which the succeeding cases never read.
    std::string error = "";
};

// Covers every known item field, changes written with their members in either order, and unknown
// members at both levels, all of which must be ignored.
const std::string kFullItem =
    R"({"id":"i1","type":"file_change","status":"completed","text":"t","message":"msg",)"
    R"("command":"ls","aggregated_output":"a\nb","exit_code":-1,)"
    R"("changes":[{"path":"x.rs","kind":"add"},{"kind":"delete","path":"y.rs","extra":1}],)"
    R"("tool":"tool","sender_thread_id":"s","receiver_thread_ids":["r1","r2"],"unknown":[{}]})";
const std::string kSpacedItem = "{ \"id\" : \"r\" ,\t\"type\":\"reasoning\", \"text\":\"x\\u0041\" }";

const std::vector<Case>& cases() {
    // Built once as a function-local static, so every call returns the same vector. The lambda
    // first prepares the items the table needs.
    static const std::vector<Case> all = [] {
        Item spaced = make_item("r", "reasoning", "", kSpacedItem);
        spaced.text = "xA";
        // An unknown item type is kept as its text, and a null exit code reads as absent rather
        // than failing.
        Item custom = make_item("c", "custom_kind", "", R"({"id":"c","type":"custom_kind","exit_code":null})");
        // The table fixes these rules. Only thread.started takes the event's thread id from its
        // own line, empty when absent; every other type takes the run's current one. turn.failed
        // reports error.message when that is a non-empty string, otherwise the error's raw JSON
        // with quotes, or nothing when the error is null. An error line uses its own message
        // before the error's raw text. Wrong types in known fields and repeated known keys fail
        // with the exact text shown.
        return std::vector<Case>{
            {"thread started sets its own thread id", R"({"type":"thread.started","thread_id":"T"})", "",
             Expect{.type = "thread.started", .thread_id = "T", .started_thread = "T"}},
            {"thread started without id", R"({"type":"thread.started"})", "OLD",
             Expect{.type = "thread.started", .thread_id = "", .started_thread = ""}},
            {"other lines keep the run's thread id", R"({"type":"turn.started","thread_id":"X"})", "T",
             Expect{.type = "turn.started", .thread_id = "T"}},
            {"turn completed with usage",
             R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":2,)"
             R"("cache_creation_input_tokens":3,"output_tokens":7,"reasoning_output_tokens":4,)"
             R"("total_tokens":9223372036854775807,"total_cost_usd":0.5,"model_usage":{"m":{"inputTokens":1,)"
             R"("outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4,"webSearchRequests":5,)"
             R"("costUSD":6,"contextWindow":7,"maxOutputTokens":-8}},"future":true}})",
             "T", Expect{.type = "turn.completed", .thread_id = "T", .usage = full_usage()}},
            {"turn completed without usage", R"({"type":"turn.completed"})", "",
             Expect{.type = "turn.completed", .thread_id = "", .usage = Usage{}}},
            {"later model entry wins",
             R"({"type":"turn.completed","usage":{"model_usage":{"m":{"inputTokens":1},"m":{"outputTokens":2}}}})",
             "", Expect{.type = "turn.completed", .thread_id = "", .usage = [] {
                            // Repeated model keys do not fail. The later entry replaces the
                            // earlier one whole, so inputTokens 1 is lost and only outputTokens 2
                            // remains.
                            Usage u;
                            u.model_usage["m"].output_tokens = 2;
                            return u;
                        }()}},
            {"usage null fails", R"({"type":"turn.completed","usage":null})", "", std::nullopt,
             "invalid type: null, expected struct Usage"},
            {"token count above int64 fails",
             R"({"type":"turn.completed","usage":{"input_tokens":9223372036854775808}})", "", std::nullopt,
             "invalid value: integer out of range, expected a signed 64-bit integer"},
            {"token count as float fails", R"({"type":"turn.completed","usage":{"output_tokens":1.0}})", "",
             std::nullopt, "invalid type: floating point, expected a signed 64-bit integer"},
            {"turn completed by a build without total_tokens, with cache_write_input_tokens",
             R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":2,)"
             R"("cache_write_input_tokens":3,"output_tokens":7}})", "",
             Expect{.type = "turn.completed", .thread_id = "", .usage = [] {
                        // With no total_tokens, the total is input plus output, 10 + 7 = 17, with
                        // cached tokens not added. cache_write_input_tokens fills
                        // cache_creation_input_tokens.
                        Usage u = usage_of(10, 2, 7);
                        u.cache_creation_input_tokens = 3;
                        u.total_tokens = 17;
                        return u;
                    }()}},
            {"cost as integer", R"({"type":"turn.completed","usage":{"total_cost_usd":2}})", "",
             Expect{.type = "turn.completed", .thread_id = "", .usage = [] {
                        // An integer cost is accepted for the floating-point field.
                        Usage u;
                        u.total_cost_usd = 2;
                        return u;
                    }()}},
            {"turn failed with a message",
             R"({"type":"turn.failed","error":{"message":"quota","code":1}})", "T",
             Expect{.type = "turn.failed", .thread_id = "T", .usage = Usage{}, .error = "quota"}},
            {"turn failed with a string error keeps its quotes",
             R"({"type":"turn.failed","error":"boom","usage":{"input_tokens":1}})", "",
             Expect{.type = "turn.failed", .thread_id = "", .usage = [] {
                        // The usage written on a failed turn is still read.
                        Usage u = usage_of(1, 0, 0);
                        u.total_tokens = 1;  // no total in the line: input plus output
                        return u;
                    }(), .error = "\"boom\""}},
            {"turn failed without message keeps the object as written",
             R"({"type":"turn.failed","error":{ "code" :  5 }})", "",
             Expect{.type = "turn.failed", .thread_id = "", .usage = Usage{}, .error = R"({ "code" :  5 })"}},
            {"turn failed with an empty message",
             R"({"type":"turn.failed","error":{"message":""}})", "",
             Expect{.type = "turn.failed", .thread_id = "", .usage = Usage{}, .error = R"({"message":"")" "}"}},
            {"turn failed with an unreadable message",
             R"({"type":"turn.failed","error":{"message":null}})", "",
             Expect{.type = "turn.failed", .thread_id = "", .usage = Usage{}, .error = R"({"message":null})"}},
            {"turn failed without error", R"({"type":"turn.failed","error":null})", "",
             Expect{.type = "turn.failed", .thread_id = "", .usage = Usage{}, .error = ""}},
            {"error line with message", R"({"type":"error","message":"bad","error":{"message":"x"}})", "",
             Expect{.type = "error", .thread_id = "", .error = "bad"}},
            {"error line falls back to the error's text, not its message",
             R"({"type":"error","message":"","error":{"message":"inner"}})", "",
             Expect{.type = "error", .thread_id = "", .error = R"({"message":"inner"})"}},
            {"error line without text still has an error", R"({"type":"error"})", "",
             Expect{.type = "error", .thread_id = "", .error = ""}},
            {"item completed with every field", R"({"type":"item.completed","item":)" + kFullItem + "}",
             "T", Expect{.type = "item.completed", .thread_id = "T", .item = full_item(kFullItem)}},
            {"item raw keeps white space and escapes",
             "{\"type\":\"item.started\",\"item\":  " + kSpacedItem + "  }", "",
             Expect{.type = "item.started", .thread_id = "", .item = spaced}},
            {"unknown item type and null exit code",
             R"({"type":"item.started","item":{"id":"c","type":"custom_kind","exit_code":null}})", "",
             Expect{.type = "item.started", .thread_id = "", .item = custom}},
            {"item missing", R"({"type":"item.completed"})", "", std::nullopt, "missing item payload"},
            {"item null", R"({"type":"item.started","item":null})", "", std::nullopt,
             "missing item payload"},
            {"item not an object", R"({"type":"item.started","item":[]})", "", std::nullopt,
             "invalid type: array, expected struct WireItem"},
            {"exit code written as float", R"({"type":"item.completed","item":{"exit_code":0.0}})", "",
             std::nullopt, "invalid type: floating point, expected a signed 32-bit integer"},
            {"exit code out of range", R"({"type":"item.completed","item":{"exit_code":2147483648}})", "",
             std::nullopt, "invalid value: integer out of range, expected a signed 32-bit integer"},
            {"item string field null", R"({"type":"item.completed","item":{"text":null}})", "",
             std::nullopt, "invalid type: null, expected a string"},
            {"item duplicate key", R"({"type":"item.completed","item":{"id":"a","id":"a"}})", "",
             std::nullopt, "duplicate field `id`"},
            {"change not an object", R"({"type":"item.completed","item":{"changes":["a"]}})", "",
             std::nullopt, "invalid type: string, expected struct FileChange"},
            {"other type keeps its text and ignores item and error",
             R"({"type":"session.note","item":{"id":1},"error":"x"})", "T",
             Expect{.type = "session.note", .thread_id = "T"}},
            {"empty type", R"({"type":""})", "", std::nullopt, "missing event type"},
            {"null type", R"({"type":null,"thread_id":"T"})", "", std::nullopt, "missing event type"},
            {"no type", R"({})", "", std::nullopt, "missing event type"},
            {"type not a string", R"({"type":5})", "", std::nullopt,
             "invalid type: integer, expected a string"},
            {"line not an object", R"(["type"])", "", std::nullopt,
             "invalid type: array, expected struct WireEvent"},
            {"duplicate known key", R"({"type":"turn.completed","usage":{},"usage":{}})", "", std::nullopt,
             "duplicate field `usage`"},
            {"trailing garbage", R"({"type":"turn.started"} x)", "", std::nullopt,
             "trailing characters at column 25"},
            {"invalid json", R"({"type":"turn.started")", "", std::nullopt, "expected `,` or `}` at column 23"},
            {"thread id null fails", R"({"type":"thread.started","thread_id":null})", "", std::nullopt,
             "invalid type: null, expected a string"},
        };
    }();
    return all;
}

// Each case gets a fresh EventLog with its own thread id preset, so no state passes from one line
// to the next.
TEST(CodexDecoder, DecodesEachLine) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EventLog log{std::string(kRun)};
        log.set_thread_id(std::string(c.thread_id));
        // The log supplies the current thread id that every event other than thread.started is
        // expected to carry.
        auto decoded = decode_codex_line(c.line, log);
        if (c.event) {
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            // to_value turns the decoded event into the form the shared checker compares against
            // the expectation.
            testing::expect_event(to_value(*decoded.value()), *c.event, c.line, kRun);
        } else {
            ASSERT_FALSE(decoded.ok());
            // Error texts are compared exactly, column numbers included. In the trailing garbage
            // case, the x sits at column 25, counting from one, after the 23-character object and
            // a space. The unterminated 22-character object fails at column 23, just past its end.
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
}

TEST(CodexDecoder, ParsesAnItemOnItsOwn) {
    // parse_codex_item reads a bare item and gives the same Item, raw text included, as the
    // decoder yields for an item line.
    auto item = parse_codex_item(kFullItem);
    ASSERT_TRUE(item.ok()) << item.error();
    EXPECT_EQ(item.value(), full_item(kFullItem));

    // Trailing text after the item fails too. The 10-character object and a space put the second
    // brace at column 12.
    auto trailing = parse_codex_item(R"({"id":"a"} {})");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error(), "trailing characters at column 12");
}

}  // namespace
}  // namespace velquin
