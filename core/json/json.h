// The JSON reading layer in one include: JsonDocument (parse and validate once),
// JsonValue (typed reads, records by key, raw text) and read_json for the common case.
//
//     Wire wire;
//     constexpr JsonKey kKeys[] = {{"id", 0}, {"limitId", 1}, {"limit_id", 1}};
//     auto error = read_json(text, [&](JsonValue root) {
//         return root.read_record("Wire", kKeys, [&](uint8_t field, JsonValue value) {
//             switch (field) {
//                 case 0: return value.read_uint64(wire.id);
//                 default: return value.read_string(wire.limit_id);
//             }
//         });
//     });
//     if (error) ... *error is the reader's message ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_document.h"
#include "core/json/json_value.h"

namespace velquin {

// Parses `text` as exactly one JSON value and reads it with read(JsonValue) -> bool.
// Returns the parse or read error text, or nothing on success. The document lives only
// for the call: copy what must outlive it (raw() texts are slices of `text` and stay
// valid with it; decoded string views and map keys do not).
template <class Read>
std::optional<std::string> read_json(std::string_view text, Read&& read) {
    JsonDocument document(text);
    if (!document.ok()) return document.error();
    if (!read(document.root())) return document.error();
    return std::nullopt;
}

}  // namespace velquin
