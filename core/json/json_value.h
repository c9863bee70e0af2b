// JsonValue: one value inside a JsonDocument, and the typed reads over it.
//
// Every read checks the JSON type (and range) the caller expects. On a mismatch it
// records a short message in the document and returns false, and the caller returns
// false too, so the message of the innermost failure is what the document reports.
// Reads never allocate beyond the strings and containers they fill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_document.h"
#include "core/text/shared_text.h"

namespace velquin {

// One accepted key of a record. Several names may fill the same field (a snake_case
// and a camelCase spelling, say); the first listed name of a field is the one that
// duplicate errors show. Field numbers go from 0 to 63.
struct JsonKey {
    std::string_view name;
    uint8_t field;
};

class JsonValue {
public:
    JsonValue(const JsonDocument& document, uint32_t index) : document_(&document), index_(index) {}

    JsonType type() const { return token().type; }
    bool is_null() const { return type() == JsonType::Null; }
    // The value's text exactly as written (no surrounding white space).
    std::string_view raw() const;
    const JsonDocument& document() const { return *document_; }

    bool read_string(std::string& out) const;
    // A view of the decoded text, valid as long as the document (and its text) lives.
    bool read_string_view(std::string_view& out) const;
    // The string as a slice of `source` (the text this document was parsed from, shared)
    // when it had no escapes; a copy of the decoded text otherwise.
    bool read_shared(SharedText& out, const SharedText& source) const;
    // The string as written between its quotes (a slice of the document's text) and
    // whether it holds escapes, for callers that keep the text and unescape it later.
    bool read_string_body(std::string_view& body, bool& escaped) const;
    bool read_bool(bool& out) const;
    // Integers must be written without fraction or exponent and fit the target type.
    bool read_int64(int64_t& out) const;
    bool read_int32(int32_t& out) const;
    bool read_uint64(uint64_t& out) const;
    bool read_uint8(uint8_t& out) const;
    // Any JSON number, integer or float.
    bool read_number(double& out) const;
    bool read_strings(std::vector<std::string>& out) const;

    // An object read field by field: on_field(uint8_t field, JsonValue value) -> bool is
    // called for each listed key in document order; unlisted keys are skipped (they were
    // validated with the rest of the document); a field given twice, under any of its
    // names, fails with "duplicate field `name`". A non-object fails naming
    // "struct <record>".
    template <size_t N, class OnField>
    bool read_record(std::string_view record, const JsonKey (&keys)[N], OnField&& on_field) const;

    // on_element(JsonValue) -> bool for each element in order.
    template <class OnElement>
    bool read_array(OnElement&& on_element) const;

    // An object used as a map: on_entry(std::string_view key, JsonValue value) -> bool for
    // each member in order. The key view lives as long as the document.
    template <class OnEntry>
    bool read_map(OnEntry&& on_entry) const;

    // Records a wrong-type failure ("invalid type: <found>, expected <expected>").
    bool fail_type(std::string_view expected) const;

private:
    const JsonToken& token() const { return document_->token(index_); }
    bool expect(JsonType type, std::string_view expected) const;
    bool fail_duplicate(std::string_view name) const;
    // The magnitude and sign of an integer literal; floats and other types fail.
    bool read_integer(std::string_view expected, bool& negative, uint64_t& magnitude) const;
    bool read_signed(std::string_view expected, int64_t min, int64_t max, int64_t& out) const;
    bool read_unsigned(std::string_view expected, uint64_t max, uint64_t& out) const;
    bool fail_range(std::string_view expected) const;

    const JsonDocument* document_;
    uint32_t index_;
};

template <size_t N, class OnField>
bool JsonValue::read_record(std::string_view record, const JsonKey (&keys)[N],
                            OnField&& on_field) const {
    static_assert(N > 0 && N <= 64);
    if (type() != JsonType::Object) return fail_type("struct " + std::string(record));
    uint64_t seen = 0;
    const uint32_t end = token().next;
    for (uint32_t key = index_ + 1; key < end;) {
        const uint32_t value = key + 1;
        std::string_view name = document_->string_of(document_->token(key));
        for (const JsonKey& known : keys) {
            if (known.name != name) continue;
            const uint64_t bit = uint64_t{1} << known.field;
            if (seen & bit) {
                for (const JsonKey& first : keys) {
                    if (first.field == known.field) return fail_duplicate(first.name);
                }
            }
            seen |= bit;
            if (!on_field(known.field, JsonValue(*document_, value))) return false;
            break;
        }
        key = document_->token(value).next;
    }
    return true;
}

template <class OnElement>
bool JsonValue::read_array(OnElement&& on_element) const {
    if (!expect(JsonType::Array, "an array")) return false;
    const uint32_t end = token().next;
    for (uint32_t element = index_ + 1; element < end; element = document_->token(element).next) {
        if (!on_element(JsonValue(*document_, element))) return false;
    }
    return true;
}

template <class OnEntry>
bool JsonValue::read_map(OnEntry&& on_entry) const {
    if (!expect(JsonType::Object, "a map")) return false;
    const uint32_t end = token().next;
    for (uint32_t key = index_ + 1; key < end;) {
        const uint32_t value = key + 1;
        if (!on_entry(document_->string_of(document_->token(key)), JsonValue(*document_, value))) {
            return false;
        }
        key = document_->token(value).next;
    }
    return true;
}

}  // namespace velquin
