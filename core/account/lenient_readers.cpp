/*
 * Converts a JsonScalar, whatever alternative it holds, into a number, an integer, a flag or a
 * text. Each reader tests the variant's alternatives in turn and falls back to 0, false or absent
 * instead of failing. Texts are trimmed of Unicode white space and passed to the strict
 * number_text parsers, and doubles become text through the rapidjson writer. The readers rely on
 * of_signed keeping non-negative integers as uint64_t, so a value built that way holds int64_t
 * only when it is negative.
 */
#include "core/account/lenient_readers.h"

#include <limits>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/account/number_text.h"
#include "core/text/utf8.h"

namespace velquin {

JsonScalar JsonScalar::of_signed(int64_t value) {
    // Example: of_signed(5) holds uint64_t 5 and of_signed(-5) holds int64_t -5.
    if (value >= 0) return of_unsigned(static_cast<uint64_t>(value));
    return {value};
}

namespace {

// This is the largest count that converts to int64_t unchanged; counts above it are out of range
// for the readers below.
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

double lenient_number(const JsonScalar& scalar) {
    const auto& value = scalar.value;
    // Integers beyond 2^53 are rounded to the nearest double here.
    if (auto* negative = std::get_if<int64_t>(&value)) return static_cast<double>(*negative);
    if (auto* count = std::get_if<uint64_t>(&value)) return static_cast<double>(*count);
    if (auto* real = std::get_if<double>(&value)) return *real;
    if (auto* text = std::get_if<std::string>(&value)) {
        // A text that is not a bare number after trimming, such as "12%", reads as 0.0.
        return parse_decimal_float(trim_unicode_whitespace(*text)).value_or(0.0);
    }
    return 0.0;
}

int64_t lenient_integer(const JsonScalar& scalar) {
    const auto& value = scalar.value;
    if (auto* negative = std::get_if<int64_t>(&value)) return *negative;
    if (auto* count = std::get_if<uint64_t>(&value)) {
        // Example: 2^63 exceeds kMaxSigned and reads as 0, never as a wrapped negative value.
        return *count <= kMaxSigned ? static_cast<int64_t>(*count) : 0;
    }
    // A double, even 3.0, is not matched here and reads as 0. Only integer-written numbers and
    // texts convert.
    if (auto* text = std::get_if<std::string>(&value)) {
        return parse_decimal_integer(trim_unicode_whitespace(*text)).value_or(0);
    }
    return 0;
}

bool lenient_flag(const JsonScalar& scalar) {
    const auto& value = scalar.value;
    if (auto* flag = std::get_if<bool>(&value)) return *flag;
    if (std::holds_alternative<int64_t>(value)) return true;  // only negative values are stored there
    // Counts above kMaxSigned read as false, matching the 0 that lenient_integer gives them.
    if (auto* count = std::get_if<uint64_t>(&value)) return *count != 0 && *count <= kMaxSigned;
    if (auto* text = std::get_if<std::string>(&value)) {
        std::string_view trimmed = trim_unicode_whitespace(*text);
        // The comparison is exact and case-sensitive, so "yes" and "TRUE" read as false.
        return trimmed == "1" || trimmed == "true";
    }
    return false;
}

std::optional<std::string> lenient_text(const JsonScalar& scalar) {
    const auto& value = scalar.value;
    // Booleans, null and compounds match none of these cases and give no text.
    if (auto* text = std::get_if<std::string>(&value)) return *text;
    if (auto* negative = std::get_if<int64_t>(&value)) return std::to_string(*negative);
    if (auto* count = std::get_if<uint64_t>(&value)) return std::to_string(*count);
    if (auto* real = std::get_if<double>(&value)) return shortest_double_text(*real);
    return std::nullopt;
}

std::string shortest_double_text(double value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.Double(value);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace velquin
