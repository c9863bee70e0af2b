// Decoding of the lines that the Grok CLI prints with `--output-format streaming-json`:
// `text` and `thought` pieces as the model streams them, `max_turns_reached`, then one
// `end` line with the session id, stop reason and usage, or one `error` line. The pieces
// wait in the state and become one reasoning item and one agent message item when the
// kind of line changes, so a consumer sees whole texts, as from the other agents.
// Tool calls do not appear in this output at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/result.h"
#include "core/events/event.h"
#include "core/json/json_document.h"

namespace velquin {

struct GrokStreamState {
    std::string pending_text;     // text pieces since the last item
    std::string pending_thought;  // thought pieces since the last item
    uint64_t items = 0;           // items made so far, for their ids
    bool max_turns_reached = false;
};

// The events of one line of this output, or nullopt when the line's type is none of
// its types (the message-shaped decoder then reads it). A line of a known type whose
// fields have the wrong types fails with the document's error text.
std::optional<Result<std::vector<EventValue>, std::string>> decode_grok_stream_line(
    GrokStreamState& state, const JsonDocument& document, const SharedText& line,
    const SharedText& run_id, const SharedText& thread_id);

}  // namespace velquin
