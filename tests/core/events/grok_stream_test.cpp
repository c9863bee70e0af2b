// The Grok CLI's streaming-json output, as recorded from the program (tests/fixtures),
// through the stream decoder of a Grok run: what a run makes of each recording, and how
// lines of the wrong shape fail.
#include "core/events/stream_decoder.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/events/event_log.h"

namespace velquin {
namespace {

// The fixtures directory comes from a compile-time macro joined to this literal; each recording is
// then read as the file `<name>.jsonl` beneath it.
constexpr const char* kRecordings = VELQUIN_FIXTURES_DIR "/grok-cli-0.2.111/";
// The plain, resume and continue recordings all expect this same thread id, so it is named once.
constexpr const char* kPlainSession = "01a26f5a-ea84-7312-971b-89db8b3ad74e";

// A missing file only fails through EXPECT_TRUE and still returns an empty vector. The replay then
// yields an empty Summary, and that case's other checks fail as well.
std::vector<std::string> lines_of(const std::string& name) {
    std::ifstream file(std::string(kRecordings) + name + ".jsonl");
    EXPECT_TRUE(file) << "missing recording " << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        // Blank lines, such as one left by a trailing newline, are dropped here so that they never
        // reach decode_stream_line as lines of their own.
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// What a run reports from its events: the parts of the outcome the decoder decides.
struct Summary {
    // Each field keeps the last value seen: a later event overwrites an earlier one, so after a
    // replay they describe the run's final state. The events field counts every event from every
    // line, but no case checks it.
    std::string thread_id;
    std::string final_message;
    std::string reasoning;
    std::string last_type;
    std::string error;
    // This stays a default Usage when no event carries usage, which is what the api_error_400 and
    // not_signed_in cases expect.
    Usage usage;
    size_t events = 0;
};

// One StreamDecoderState serves every line, as in a run, so pending text and the session carry
// from line to line. The Grok flag must be set before the first line is decoded.
Summary replay(const std::vector<std::string>& lines) {
    StreamDecoderState state;
    state.grok = true;
    EventLog log{std::string("run-1")};
    Summary summary;
    for (const std::string& line : lines) {
        // The run id matches the one given to the log, and a default-constructed SharedText is
        // passed as the run's thread id.
        auto decoded = decode_stream_line(state, line, "run-1", SharedText());
        EXPECT_TRUE(decoded.ok()) << line << ": " << decoded.error();
        // The first line that fails to decode ends the replay, and the summary gathered so far is
        // returned.
        if (!decoded.ok()) return summary;
        for (const EventValue& event : decoded.value()) {
            ++summary.events;
            // After the whole recording this holds the type of the final event of the final line,
            // for example turn.completed, turn.failed or error.
            summary.last_type = event.type;
            if (auto* started = std::get_if<ThreadStarted>(&event.payload)) {
                summary.thread_id = started->thread_id;
            }
            if (const Item* item = event.item()) {
                // Only the last agent message and the last reasoning text survive. Pieces are
                // joined into one item by the decoder (see PiecesWaitForTheEnd), so this is the
                // whole text.
                if (item->kind == ItemType::AgentMessage) summary.final_message = item->text.str();
                if (item->kind == ItemType::Reasoning) summary.reasoning = item->text.str();
            }
            // When several events carry usage, the last one wins, because the summary is
            // overwritten rather than added to.
            if (const Usage* usage = event.usage()) summary.usage = *usage;
            if (const std::string* error = event.error()) summary.error = *error;
        }
        // The run keeps events as records; they must store without loss.
        EXPECT_EQ(log.append_values(decoded.value()).size(), decoded.value().size());
    }
    return summary;
}

// The mock reports the same counts for each model call; the program adds them up.
Usage usage_of(int64_t input, int64_t cached, int64_t output, int64_t total) {
    // The total is passed in, not computed. For one call it is 8 + 3 + 7 = 18, and for the shell
    // recording it is 16 + 6 + 14 = 36.
    Usage usage;
    usage.input_tokens = input;
    usage.cached_input_tokens = cached;
    usage.output_tokens = output;
    usage.total_tokens = total;
    // operator[] creates the entry. Cache creation stays at its default and only the three counts
    // given here are mirrored.
    ModelUsage& model = usage.model_usage["mock-model"];
    model.input_tokens = input;
    model.output_tokens = output;
    model.cache_read_input_tokens = cached;
    return usage;
}

// All four denied_* recordings end with this same turn.failed text.
const std::string kDenied =
    "the turn ended with stop reason Cancelled (a tool call that the permission mode does "
    "not allow ends it so)";

// Each case replays a whole recording with fresh decoder state and compares the summary fields.
// The event count is not compared.
TEST(GrokStream, RecordedRuns) {
    struct Case {
        const char* recording;
        std::string thread_id;  // "" when the program named none
        std::string final_message;
        std::string last_type;
        std::string error;
        Usage usage;
        // This defaults to "" so that only the reasoning case needs to give it.
        std::string reasoning = "";
    };
    const Usage one_call = usage_of(8, 3, 7, 18);
    // The two error recordings end in an "error" event with no thread id and no usage, so their
    // expected Usage is empty.
    const Case cases[] = {
        {"plain", kPlainSession, "hello from the mock", "turn.completed", "", one_call},
        {"resume", kPlainSession, "resumed", "turn.completed", "", one_call},
        {"continue", kPlainSession, "continued", "turn.completed", "", one_call},
        {"reasoning", "01a26f5a-ee27-7401-a6ac-89e6aa2f04b5", "hello world", "turn.completed", "",
         one_call, "the user wants a greeting"},
        {"shell", "01a26f5a-f1a6-7d20-9363-b98d7a9d8f81", "the command ran", "turn.completed", "",
         usage_of(16, 6, 14, 36)},
        {"schema", "01a26f5b-0426-7b13-8079-b76cce95418e", R"({"n":3})", "turn.completed", "",
         one_call},
        {"denied_default", "01a26f5a-f546-7ee3-90f3-3218bab4f19f", "", "turn.failed", kDenied,
         one_call},
        {"denied_dont_ask", "01a26f5a-f91e-7f31-aa1e-e7c06b3f83fe", "", "turn.failed", kDenied,
         one_call},
        {"denied_plan", "01a26f5a-fd0a-7041-9cd2-bbe714e1968d", "", "turn.failed", kDenied,
         one_call},
        {"denied_accept_edits", "01a26f5b-0096-7281-a44c-43b900e0fa3e", "", "turn.failed",
         kDenied, one_call},
        {"max_turns", "01a26f5b-07ea-7e23-aadd-6e35b50bc566", "", "turn.failed",
         "max turns reached", one_call},
        {"api_error_400", "", "", "error",
         "Internal error: {\n  \"message\": \"API error (status 400 Bad Request): "
         "invalid_request_error: mock bad request\",\n  \"http_status\": 400\n}",
         Usage{}},
        {"not_signed_in", "", "", "error",
         "Not signed in. To authenticate without a browser, run:\n  grok login --device-code\n\n"
         "Alternatively, set the XAI_API_KEY environment variable or run `grok login` on a "
         "machine with a browser.",
         Usage{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording);
        // replay builds its own state and log, so no case sees another case's state.
        const Summary got = replay(lines_of(c.recording));
        EXPECT_EQ(got.thread_id, c.thread_id);
        EXPECT_EQ(got.final_message, c.final_message);
        EXPECT_EQ(got.reasoning, c.reasoning);
        EXPECT_EQ(got.last_type, c.last_type);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.usage, c.usage);
    }
}

// Pieces of text become one message when the turn ends; every line still shows as an
// event of its own with its raw text, in order.
TEST(GrokStream, PiecesWaitForTheEnd) {
    StreamDecoderState state;
    state.grok = true;
    const std::string lines[] = {
        R"({"type":"thought","data":"a"})",
        R"({"type":"thought","data":"b"})",
        R"({"type":"text","data":"x"})",
        R"({"type":"text","data":"y"})",
        R"({"type":"end","stopReason":"EndTurn","sessionId":"S"})",
    };
    // Each line gets one inner vector, so the several events that come from one line stay grouped
    // together.
    std::vector<std::vector<std::string>> types;
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        auto decoded = decode_stream_line(state, line, "run", SharedText());
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        auto& of_line = types.emplace_back();
        for (const EventValue& event : decoded.value()) {
            EXPECT_EQ(event.raw, line);
            of_line.push_back(event.type);
            // Only events that carry an item add to texts. There are exactly two entries, so the
            // thought lines and the second text line carry no item.
            if (const Item* item = event.item()) texts.push_back(item->text.str());
        }
    }
    using T = std::vector<std::string>;
    // Trace: each thought line yields a plain "thought" event. The first text line closes the
    // thoughts, emitting them joined as "ab", and the second text line yields a plain "text"
    // event. The end line then announces session S, emits the joined text "xy" and completes the
    // turn. Pieces are joined with no separator.
    EXPECT_EQ(types, (std::vector<T>{{"thought"}, {"thought"}, {"item.completed"}, {"text"},
                                     {"thread.started", "item.completed", "turn.completed"}}));
    EXPECT_EQ(texts, (T{"ab", "xy"}));
}

TEST(GrokStream, LinesOfTheWrongShape) {
    struct Case {
        const char* name;
        std::string line;
        std::string error;  // "" when the line must decode, as a plain event of its type
    };
    // Each case starts from fresh state, so the failure comes from the line alone. The error texts
    // are the decoder's exact wording.
    const Case cases[] = {
        {"unknown type is a plain event", R"({"type":"tool_progress","data":5})", ""},
        {"message-shaped lines still read", R"({"type":"system","subtype":"init","session_id":"S"})",
         ""},
        {"text data not a string", R"({"type":"text","data":5})",
         "invalid type: integer, expected a string"},
        {"error message not a string", R"({"type":"error","message":{}})",
         "invalid type: object, expected a string"},
        {"end usage not an object", R"({"type":"end","usage":[]})",
         "invalid type: array, expected struct GrokUsage"},
        {"end usage count not a number", R"({"type":"end","usage":{"output_tokens":"7"}})",
         "invalid type: string, expected a signed 64-bit integer"},
        {"end session id not a string", R"({"type":"end","sessionId":1})",
         "invalid type: integer, expected a string"},
        {"array, not an object", R"([1,2])", "invalid type: array, expected struct WireEvent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamDecoderState state;
        state.grok = true;
        auto decoded = decode_stream_line(state, c.line, "run", SharedText());
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            // A line that decodes yields at least one event, and the last of them carries the line
            // as its raw text.
            ASSERT_FALSE(decoded.value().empty());
            EXPECT_EQ(decoded.value().back().raw, c.line);
        } else {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace velquin
