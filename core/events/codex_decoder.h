// Decoding of `codex exec` JSON lines: one line becomes exactly one Event. The decoder
// keeps no state; the thread id a line does not announce comes from the run driver.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/events/event.h"

namespace velquin {

// Decodes one trimmed, non-empty line. On failure returns the error text (the JSON
// reader's message, "missing event type" or "missing item payload"); no event then.
Result<Event, std::string> decode_codex_line(const SharedText& line, const SharedText& run_id,
                                            const SharedText& thread_id);

// Reads the JSON text of one Codex item; the item's raw is that text.
Result<Item, std::string> parse_codex_item(std::string_view raw);

}  // namespace velquin
