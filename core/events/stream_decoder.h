// Decoding of the Claude stream-json output (and Grok's message-shaped lines, which have
// the same shape): one line becomes zero or more events (as values). Tool uses wait in the
// state until their results arrive on a later line; text and thinking blocks are numbered
// per message id. For Grok the lines of its streaming-json output are read too
// (grok_stream.h), in the same run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors/result.h"
#include "core/events/event.h"
#include "core/events/grok_stream.h"
#include "core/events/tool_result_text.h"
#include "core/json/json_document.h"

namespace velquin {

// Where the text deltas of a stream_event line go (--include-partial-messages): the id
// that each open text or thinking block's item will have once its assistant line comes.
struct PartialBlocks {
    struct Open {
        SharedText item_id;  // shared by every delta of the block
        ItemType kind = ItemType::Other;
    };
    std::string message_id;
    uint64_t next_number = 0;                    // the next text or thinking block's number
    std::unordered_map<int64_t, Open> by_index;  // open blocks of the message, by index
};

// Per-run state, created once per run by the run driver.
struct StreamDecoderState {
    std::string last_text;                               // text of the last assistant text block
    std::unordered_map<std::string, Item> pending_tools;  // started tool calls by tool-use id
    std::unordered_map<std::string, uint64_t> block_counters;  // numbered blocks per message id
    bool grok = false;                                   // decoding Grok's stream
    GrokStreamState grok_stream;                         // Grok's streaming-json lines
    PartialBlocks partial;                               // text deltas of stream_event lines
};

// Decodes one trimmed, non-empty line into events in emission order, or returns the
// error text. On error no event of the line is kept, but state changes made by the part
// of the line decoded before the failure remain.
// `mode`: ValidUtf8 when the line was already checked as UTF-8 (a run's lines are).
Result<std::vector<EventValue>, std::string> decode_stream_line(
    StreamDecoderState& state, const SharedText& line, const SharedText& run_id,
    const SharedText& thread_id, JsonParseMode mode = JsonParseMode::CheckUtf8);

// The "errors" of a result line, joined with "; " as a failed turn's text joins them; ""
// for any other line and for one without errors. A failed turn's text is the line's
// "result" when it has one, which may say less than its errors: Claude Code in permission
// mode plan ends a turn it could not finish with the result "done".
std::string stream_result_errors(std::string_view line);

}  // namespace velquin
