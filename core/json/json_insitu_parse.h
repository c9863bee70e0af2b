// The fast reader of a JsonDocument: RapidJSON in place, over the document's copy of the text,
// with its SIMD scans and without checking UTF-8 as it reads. The UTF-8 check is one pass
// over the whole text before the parse, or none when the caller has made it already.
//
// It only ever says "parsed" or "not mine": every text it refuses is parsed again by the
// checking reader (json_checking_parse.h), which reports the error. Errors are rare
// (agents write valid JSON), and this keeps every error text exactly as the checking
// reader words it.
#pragma once

#include <vector>

namespace velquin {

class JsonDocument;

// Parses the document's text onto its (empty) tape and returns true, or returns false
// and leaves the tape to be cleared. `copy` is the document's own buffer for the copy of
// the text: on success it holds the decoded text of every escaped string (the tape's
// flagged strings point into it), so it must live as long as the document.
// `text_is_utf8`: the caller has checked the text as UTF-8. Throws std::bad_alloc.
bool parse_in_place(JsonDocument& document, std::vector<char>& copy, bool text_is_utf8);

}  // namespace velquin
