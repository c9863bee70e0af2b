#include "core/account/lenient_readers.h"

#include <limits>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/account/number_text.h"
#include "core/text/utf8.h"

namespace velquin {

JsonScalar JsonScalar::of_bool(bool value) {
    JsonScalar scalar;
    scalar.kind = Kind::Bool;
    scalar.boolean = value;
    return scalar;
}

JsonScalar JsonScalar::of_signed(int64_t value) {
    if (value >= 0) return of_unsigned(static_cast<uint64_t>(value));
    JsonScalar scalar;
    scalar.kind = Kind::Signed;
    scalar.signed_value = value;
    return scalar;
}

JsonScalar JsonScalar::of_unsigned(uint64_t value) {
    JsonScalar scalar;
    scalar.kind = Kind::Unsigned;
    scalar.unsigned_value = value;
    return scalar;
}

JsonScalar JsonScalar::of_real(double value) {
    JsonScalar scalar;
    scalar.kind = Kind::Real;
    scalar.real = value;
    return scalar;
}

JsonScalar JsonScalar::of_text(std::string value) {
    JsonScalar scalar;
    scalar.kind = Kind::Text;
    scalar.text = std::move(value);
    return scalar;
}

JsonScalar JsonScalar::compound() {
    JsonScalar scalar;
    scalar.kind = Kind::Compound;
    return scalar;
}

namespace {

constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

double lenient_number(const JsonScalar& value) {
    switch (value.kind) {
        case JsonScalar::Kind::Signed: return static_cast<double>(value.signed_value);
        case JsonScalar::Kind::Unsigned: return static_cast<double>(value.unsigned_value);
        case JsonScalar::Kind::Real: return value.real;
        case JsonScalar::Kind::Text:
            return parse_decimal_float(trim_unicode_whitespace(value.text)).value_or(0.0);
        default: return 0.0;
    }
}

int64_t lenient_integer(const JsonScalar& value) {
    switch (value.kind) {
        case JsonScalar::Kind::Signed: return value.signed_value;
        case JsonScalar::Kind::Unsigned:
            return value.unsigned_value <= kMaxSigned ? static_cast<int64_t>(value.unsigned_value) : 0;
        case JsonScalar::Kind::Text:
            return parse_decimal_integer(trim_unicode_whitespace(value.text)).value_or(0);
        default: return 0;
    }
}

bool lenient_flag(const JsonScalar& value) {
    switch (value.kind) {
        case JsonScalar::Kind::Bool: return value.boolean;
        case JsonScalar::Kind::Signed: return true;  // only negative values are stored here
        case JsonScalar::Kind::Unsigned:
            return value.unsigned_value != 0 && value.unsigned_value <= kMaxSigned;
        case JsonScalar::Kind::Text: {
            std::string_view trimmed = trim_unicode_whitespace(value.text);
            return trimmed == "1" || trimmed == "true";
        }
        default: return false;
    }
}

std::optional<std::string> lenient_text(const JsonScalar& value) {
    switch (value.kind) {
        case JsonScalar::Kind::Text: return value.text;
        case JsonScalar::Kind::Signed: return std::to_string(value.signed_value);
        case JsonScalar::Kind::Unsigned: return std::to_string(value.unsigned_value);
        case JsonScalar::Kind::Real: return shortest_double_text(value.real);
        default: return std::nullopt;
    }
}

std::string shortest_double_text(double value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.Double(value);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace velquin
