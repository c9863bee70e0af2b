// Decoding speed over a generated corpus of Codex and Claude output lines, next to
// RapidJSON's bare validation of the same bytes, and the JSON parse alone (JsonDocument)
// over the short (~200 B) and the long (~4 KiB) lines of the same corpus.
//
//     decode_bench [corpus-dir]
//
// With a directory, the corpus is also written there as codex.jsonl and claude.jsonl for
// bench/decode_bench_python.py, which measures the same work in Python.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/reader.h>

#include "core/events/codex_decoder.h"
#include "core/events/stream_decoder.h"
#include "core/json/json_document.h"
#include "core/text/utf8.h"

namespace {

using velquin::Event;

// Escapes only the four characters the generated text holds that JSON forbids raw inside a string:
// quote, backslash, newline and tab. Every other byte, including raw non-ASCII UTF-8, is copied
// unchanged, and the reserve adds an eighth for the inserted backslashes.
std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

// A command output of several KiB: source lines with quotes, tabs, backslashes and
// non-ASCII text, some of it written as \u escapes.
std::string command_output(std::mt19937& random) {
    std::string text;
    // The target is 3000 to 8999 bytes before escaping. The loop stops only once the text has
    // reached it, so the result overshoots by up to one line, and escaping then adds more.
    const size_t size = 3000 + random() % 6000;
    for (int line = 1; text.size() < size; ++line) {
        // Each line carries a tab, two quotes, two backslashes and raw UTF-8 bytes, so json_escape
        // has work on every line. The trailing random number keeps lines from repeating exactly.
        text += "src/module_" + std::to_string(random() % 40) + ".rs:" + std::to_string(line) +
                ":\tlet value = \"caf\xC3\xA9 \xE2\x9C\x93\"; // path C:\\tmp\\x " +
                std::to_string(random()) + "\n";
    }
    return json_escape(text) + "\\u00e9\\u2713";
}

// Random words until the text holds at least 140 bytes, ending in a space. The text goes into the
// JSON lines without json_escape, which is why the one quoted word is written already escaped.
std::string prose(std::mt19937& random) {
    static const char* words[] = {"the",  "decoder", "reads",  "each", "line", "and",
                                  "emits", "events", "quickly", "with", "care", "\\\"quoted\\\""};
    std::string text;
    // Stops at the first word that brings the text to 140 bytes or more, so a result is about 140
    // to 150 bytes long.
    while (text.size() < 140) {
        text += words[random() % std::size(words)];
        text += ' ';
    }
    return text;
}

// The two formats are kept apart because each goes to its own decoder and its own output file.
struct Corpus {
    std::vector<std::string> codex;
    std::vector<std::string> claude;
};

// The fixed seed gives the same corpus on every run, so figures compare across runs and the
// written files match what this program times. Each turn adds seven Codex lines and six Claude
// lines, so main's 400 turns give 2800 + 2400 = 5200 lines.
Corpus generate(int turns) {
    std::mt19937 random(42);
    Corpus corpus;
    for (int turn = 0; turn < turns; ++turn) {
        const std::string n = std::to_string(turn);
        auto& c = corpus.codex;
        // This line is identical on every turn. Only the item ids, the prose and the command
        // output differ from one turn to the next.
        c.push_back(R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})");
        c.push_back(R"({"type":"turn.started"})");
        c.push_back(R"({"type":"item.completed","item":{"id":"item_)" + n +
                    R"(a","type":"reasoning","text":")" + prose(random) + "\"}}");
        c.push_back(R"({"type":"item.started","item":{"id":"item_)" + n +
                    R"(b","type":"command_execution","command":"bash -lc 'rg -n value src'","aggregated_output":"","exit_code":null,"status":"in_progress"}})");
        // This is the long Codex line: its aggregated_output is one command_output, already
        // escaped, placed between quotes.
        c.push_back(R"({"type":"item.completed","item":{"id":"item_)" + n +
                    R"(b","type":"command_execution","command":"bash -lc 'rg -n value src'","aggregated_output":")" +
                    command_output(random) + R"(","exit_code":0,"status":"completed"}})");
        c.push_back(R"({"type":"item.completed","item":{"id":"item_)" + n +
                    R"(c","type":"agent_message","text":")" + prose(random) + "\"}}");
        c.push_back(R"({"type":"turn.completed","usage":{"input_tokens":24763,"cached_input_tokens":24448,"output_tokens":122,"reasoning_output_tokens":64}})");

        auto& s = corpus.claude;
        const std::string session = R"("session_id":"5f2c1e0a-4b7d-4c1e-9a3b-2f6d8e7c9b10")";
        const std::string tool_id = "toolu_01" + n;
        s.push_back(R"({"type":"system","subtype":"init","cwd":"/work","tools":["Bash","Edit","Read"],"model":"model-x",)" + session + "}");
        s.push_back(R"({"type":"assistant","message":{"id":"msg_)" + n +
                    R"(","type":"message","role":"assistant","content":[{"type":"text","text":")" + prose(random) +
                    R"("}],"usage":{"input_tokens":4,"output_tokens":1}},)" + session + "}");
        s.push_back(R"({"type":"assistant","message":{"id":"msg_)" + n +
                    R"(","content":[{"type":"tool_use","id":")" + tool_id +
                    R"(","name":"Bash","input":{"command":"rg -n value src","description":"Search"}}]},)" + session + "}");
        // The output is drawn once and used twice below, so the Claude tool-result line carries it
        // both as content and as stdout. Since each output is at least 3000 bytes, such a line is
        // always over 6000 bytes.
        const std::string output = command_output(random);
        s.push_back(R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":")" + tool_id +
                    R"(","type":"tool_result","content":")" + output + R"(","is_error":false}]},)" + session +
                    R"(,"tool_use_result":{"stdout":")" + output + R"(","stderr":"","interrupted":false}})");
        s.push_back(R"({"type":"assistant","message":{"id":"msg_)" + n + R"(b","content":[{"type":"text","text":")" +
                    prose(random) + R"("}]},)" + session + "}");
        s.push_back(R"({"type":"result","subtype":"success","is_error":false,"duration_ms":2914,"result":"done",)" + session +
                    R"(,"total_cost_usd":0.0123,"usage":{"input_tokens":8,"cache_creation_input_tokens":512,"cache_read_input_tokens":14000,"output_tokens":230},)"
                    R"("modelUsage":{"model-x":{"inputTokens":8,"outputTokens":230,"cacheReadInputTokens":14000,"cacheCreationInputTokens":512,"webSearchRequests":0,"costUSD":0.0123,"contextWindow":200000,"maxOutputTokens":32000}}})");
    }
    return corpus;
}

// Adds the line sizes of both formats. No newlines are counted, since the lines hold none.
size_t total_bytes(const Corpus& corpus) {
    size_t bytes = 0;
    for (const auto* lines : {&corpus.codex, &corpus.claude}) {
        for (const std::string& line : *lines) bytes += line.size();
    }
    return bytes;
}

// Runs `pass` over the corpus until a second has passed; returns seconds per pass.
template <class Pass>
double seconds_per_pass(Pass&& pass) {
    using Clock = std::chrono::steady_clock;
    // The warm-up pass runs before the clock starts, so first-pass costs such as cold caches are
    // not measured.
    pass();  // warm up
    int passes = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    // The do-while always runs at least one timed pass, even when a single pass takes longer than
    // a second. Because elapsed covers every pass, 250 passes in 1.002 s give 4.008 ms per pass.
    do {
        pass();
        ++passes;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < 1.0);
    return elapsed.count() / passes;
}

void report(const char* name, double seconds, const Corpus& corpus) {
    // Both rates divide the totals of one pass by its seconds; MB here means 10^6 bytes.
    const double lines = static_cast<double>(corpus.codex.size() + corpus.claude.size());
    std::printf("%-22s %12.0f lines/s %10.1f MB/s\n", name, lines / seconds,
                static_cast<double>(total_bytes(corpus)) / seconds / 1e6);
}

size_t validate_all(const Corpus& corpus) {
    size_t valid = 0;
    for (const auto* lines : {&corpus.codex, &corpus.claude}) {
        for (const std::string& line : *lines) {
            // A fresh reader is made for each line, since each line is a separate JSON document.
            // BaseReaderHandler accepts and drops every event, so only the parse and its UTF-8
            // check (kParseValidateEncodingFlag) are timed.
            rapidjson::Reader reader;
            rapidjson::BaseReaderHandler<> handler;
            // StringStream reads up to the NUL that c_str places at the end of the line. That NUL
            // is the line's end, because no generated line contains a NUL byte.
            rapidjson::StringStream stream(line.c_str());
            // Counts the lines that parse without error; main compares this count with the number
            // of lines.
            valid += !reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler).IsError();
        }
    }
    return valid;
}

// Returns a count only so that the work cannot be optimized away. For Codex it counts lines
// decoded successfully; for Claude it counts the events produced.
size_t decode_all(const Corpus& corpus) {
    size_t events = 0;
    velquin::EventLog log("run-1-1", /*keep_events=*/false);
    for (const std::string& line : corpus.codex) {
        auto decoded = velquin::decode_codex_line(line, log);
        events += decoded.ok();
    }
    // The Claude decoder carries state from one line to the next, so lines are fed in corpus
    // order. A new state on every pass makes each pass start alike.
    velquin::StreamDecoderState state;
    for (const std::string& line : corpus.claude) {
        auto decoded = velquin::decode_stream_line(state, line, "run-1-1", "thread");
        if (decoded) events += decoded->size();
    }
    return events;
}

// The lines of the corpus whose size lies in [min_bytes, max_bytes].
std::vector<std::string> lines_sized(const Corpus& corpus, size_t min_bytes, size_t max_bytes) {
    // The picked lines are copied out, Codex lines before Claude lines.
    std::vector<std::string> picked;
    for (const auto* lines : {&corpus.codex, &corpus.claude}) {
        for (const std::string& line : *lines) {
            if (line.size() >= min_bytes && line.size() <= max_bytes) picked.push_back(line);
        }
    }
    return picked;
}

size_t parse_all(const std::vector<std::string>& lines, velquin::JsonParseMode mode) {
    size_t parsed = 0;
    // Counts the documents that parse. Each JsonDocument is built and dropped per line, so both
    // its construction and its destruction are timed.
    for (const std::string& line : lines) parsed += velquin::JsonDocument(line, mode).ok();
    return parsed;
}

// Lines/s and MB/s of JsonDocument alone over `lines`.
void report_parse(const char* name, const std::vector<std::string>& lines,
                  velquin::JsonParseMode mode) {
    size_t bytes = 0;
    for (const std::string& line : lines) bytes += line.size();
    // An untimed check runs first; a line that fails to parse is reported with a warning, not
    // skipped.
    if (parse_all(lines, mode) != lines.size()) std::printf("warning: %s has invalid lines\n", name);
    // Adding results into a volatile object keeps the compiler from dropping the parses as unused.
    volatile size_t sink = 0;
    const double seconds = seconds_per_pass([&] { sink = sink + parse_all(lines, mode); });
    // The average size divides by lines.size(), so the list must not be empty.
    std::printf("%-22s %12.0f lines/s %10.1f MB/s  (%zu lines, %zu B on average)\n", name,
                static_cast<double>(lines.size()) / seconds,
                static_cast<double>(bytes) / seconds / 1e6, lines.size(), bytes / lines.size());
}

// MB/s of the line reader's UTF-8 check alone over `lines`.
void report_utf8(const char* name, const std::vector<std::string>& lines) {
    size_t bytes = 0;
    for (const std::string& line : lines) bytes += line.size();
    volatile size_t sink = 0;
    const double seconds = seconds_per_pass([&] {
        size_t valid = 0;
        // Counting the valid lines gives the volatile sink something that depends on every check.
        for (const std::string& line : lines) valid += velquin::is_valid_utf8(line);
        sink = sink + valid;
    });
    std::printf("%-22s %10.1f MB/s\n", name, static_cast<double>(bytes) / seconds / 1e6);
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
    // Binary mode writes '\n' untranslated, one JSON document per line.
    std::ofstream out(path, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    // The corpus is built once and shared by every measurement below.
    const Corpus corpus = generate(400);
    if (argc > 1) {
        write_lines(std::string(argv[1]) + "/codex.jsonl", corpus.codex);
        write_lines(std::string(argv[1]) + "/claude.jsonl", corpus.claude);
    }
    const size_t lines = corpus.codex.size() + corpus.claude.size();
    std::printf("corpus: %zu lines, %.1f MB\n", lines, static_cast<double>(total_bytes(corpus)) / 1e6);
    // A sanity check before any timing: every generated line must be valid JSON, or the decoder
    // rates would include failures.
    if (validate_all(corpus) != lines) std::printf("warning: corpus has invalid lines\n");

    volatile size_t sink = 0;
    // Both lambdas add into the same volatile sink, so neither pass's result can be discarded.
    const double validate = seconds_per_pass([&] { sink = sink + validate_all(corpus); });
    const double decode = seconds_per_pass([&] { sink = sink + decode_all(corpus); });
    report("rapidjson validation", validate, corpus);
    report("velquin decoders", decode, corpus);
    // A value above 1 means the decoders are slower than validation alone: 0.02 s against 0.01 s
    // per pass prints 2.00x.
    std::printf("decoders take %.2fx the time of bare validation\n", decode / validate);
    // The parse as every caller gets it, the same with the UTF-8 check left to the line
    // reader (as the run driver can), and the checking reader alone (the parse before the
    // in-place reader, and still the one that reports errors).
    using velquin::JsonParseMode;
    // Short covers the small event lines; long covers lines carrying one command output. Lines
    // over 6000 bytes are left out, and those always include the Claude tool results with their
    // doubled output.
    const auto short_lines = lines_sized(corpus, 100, 400);
    const auto long_lines = lines_sized(corpus, 3000, 6000);
    report_parse("parse, short lines", short_lines, JsonParseMode::CheckUtf8);
    report_parse("parse, long lines", long_lines, JsonParseMode::CheckUtf8);
    report_parse("  utf-8 known, short", short_lines, JsonParseMode::ValidUtf8);
    report_parse("  utf-8 known, long", long_lines, JsonParseMode::ValidUtf8);
    report_parse("  checking, short", short_lines, JsonParseMode::CheckingReaderOnly);
    report_parse("  checking, long", long_lines, JsonParseMode::CheckingReaderOnly);
    // Shows the cost of the UTF-8 check alone, for comparison with the gap between the CheckUtf8
    // and ValidUtf8 rows.
    report_utf8("utf-8 check, short", short_lines);
    report_utf8("utf-8 check, long", long_lines);
    return 0;
}
