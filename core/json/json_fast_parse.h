// The fast reader of a JsonDocument: a validating scanner that lays the tape straight
// from the text, with no copy of it. Strings stay as written: an escaped string's escapes
// are checked and its decoded length counted, and it is decoded only when somebody reads
// it (JsonDocument::string_of). Agent lines are mostly long escaped strings (command
// output) that the event log keeps escaped anyway, so decoding them here was wasted.
//
// It only ever says "parsed" or "not mine": every text it refuses is parsed again by the
// checking reader (json_checking_parse.h), which reports the error. It also refuses what
// it cannot judge cheaply (numbers long enough to be out of range), which the checking
// reader then decides. Errors are rare (agents write valid JSON), and this keeps every
// error text exactly as the checking reader words it.
#pragma once

namespace velquin {

class JsonDocument;

// Parses the document's text onto its (empty) tape and returns true, or returns false
// and leaves the tape to be cleared. Escaped strings get `flag` set, `text_begin` on the
// body in the text and `text_size` the decoded length. `text_is_utf8`: the caller has
// checked the text as UTF-8. Throws std::bad_alloc.
bool parse_fast(JsonDocument& document, bool text_is_utf8);

}  // namespace velquin
