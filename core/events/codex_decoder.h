// Decoding of `codex exec` JSON lines: one line becomes exactly one Event. The decoder
// keeps no state; the thread id a line does not announce is the run's (the EventLog's).
#pragma once

#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/events/event.h"
#include "core/events/event_log.h"
#include "core/json/json_document.h"

namespace velquin {

// Decodes one trimmed, non-empty line: stores it in `log` and appends its event, whose
// texts are spans of the stored line. On failure returns the error text (the JSON
// reader's message, "missing event type" or "missing item payload"); no event then.
// `mode`: ValidUtf8 when the line was already checked as UTF-8 (a run's lines are).
Result<const Event*, std::string> decode_codex_line(std::string_view line, EventLog& log,
                                                   JsonParseMode mode = JsonParseMode::CheckUtf8);

// Reads the JSON text of one Codex item; the item's raw is that text.
Result<Item, std::string> parse_codex_item(std::string_view raw);

}  // namespace velquin
