// The checking reader of a JsonDocument: RapidJSON over the caller's text itself, every
// byte checked as UTF-8 as it is read. Slower than the fast reader, it is the one
// whose error texts and columns are the documented ones, so every failure is reported
// from here.
#pragma once

#include <string>

namespace velquin {

class JsonDocument;

// Parses the document's text onto its (empty) tape. Returns "" on success, else the
// error text. Throws std::bad_alloc.
std::string parse_checking(JsonDocument& document);

}  // namespace velquin
