/*
 * Implements JsonValue's typed reads over one token of a document. Each read first checks the
 * token's type, then takes its result from the token's span of the document text or from
 * string_of. On a mismatch it records a message through the document's fail and returns false.
 * Integer reads share one path: read_integer splits the literal into sign and magnitude, and
 * read_signed or read_unsigned bound it for the fixed-width readers.
 */
#include "core/json/json_value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velquin {
namespace {

bool is_float_literal(std::string_view literal) {
    // Any '.', 'e' or 'E' makes a literal a float even when its value is whole, so "1.0" and "1e2"
    // are refused by the integer reads.
    return literal.find_first_of(".eE") != std::string_view::npos;
}

std::string_view describe(JsonType type, std::string_view literal) {
    switch (type) {
        case JsonType::Null: return "null";
        case JsonType::Bool: return "boolean";
        case JsonType::Number: return is_float_literal(literal) ? "floating point" : "integer";
        case JsonType::String: return "string";
        case JsonType::Array: return "array";
        case JsonType::Object: return "object";
    }
    // Reached only for a type value outside the listed enumerators.
    return "value";
}

// A literal too small for a double (a large negative exponent) reads as zero; only a
// literal too large for one fails.
bool is_underflow(std::string_view literal) {
    // Example: "1e-400" has '-' after 'e' and counts as underflow, whereas "1e400" does not.
    size_t exponent = literal.find_first_of("eE");
    return exponent != std::string_view::npos && exponent + 1 < literal.size() &&
           literal[exponent + 1] == '-';
}

}  // namespace

std::string_view JsonValue::raw() const {
    const JsonToken& t = token();
    // begin and end are byte offsets into the document text, end exclusive.
    return document_->text().substr(t.begin, t.end - t.begin);
}

bool JsonValue::fail_type(std::string_view expected) const {
    std::string message = "invalid type: ";
    message += describe(type(), raw());
    message += ", expected ";
    message += expected;
    document_->fail(std::move(message));
    return false;
}

bool JsonValue::expect(JsonType type, std::string_view expected) const {
    // The short-circuit records a message only on a mismatch.
    return this->type() == type || fail_type(expected);
}

bool JsonValue::fail_duplicate(std::string_view name) const {
    document_->fail("duplicate field `" + std::string(name) + "`");
    return false;
}

bool JsonValue::fail_range(std::string_view expected) const {
    document_->fail("invalid value: integer out of range, expected " + std::string(expected));
    return false;
}

bool JsonValue::read_string(std::string& out) const {
    if (!expect(JsonType::String, "a string")) return false;
    out.assign(document_->string_of(token()));
    return true;
}

bool JsonValue::read_shared(SharedText& out, const SharedText& source) const {
    std::string_view text;
    if (!read_string_view(text)) return false;
    out = source.slice(text);
    return true;
}

bool JsonValue::read_string_view(std::string_view& out) const {
    if (!expect(JsonType::String, "a string")) return false;
    out = document_->string_of(token());
    return true;
}

bool JsonValue::read_string_body(std::string_view& body, bool& escaped) const {
    if (!expect(JsonType::String, "a string")) return false;
    const JsonToken& t = token();
    // The quotes are stripped: a token with begin 0 and end 4 over "\"ab\"" yields "ab". flag
    // marks a string whose decoded text the tape builder stored apart.
    body = document_->text().substr(t.begin + 1, t.end - t.begin - 2);
    escaped = t.flag;
    return true;
}

bool JsonValue::read_bool(bool& out) const {
    if (!expect(JsonType::Bool, "a boolean")) return false;
    out = token().flag;
    return true;
}

bool JsonValue::read_integer(std::string_view expected, bool& negative, uint64_t& magnitude) const {
    std::string_view literal = raw();
    if (type() != JsonType::Number || is_float_literal(literal)) return fail_type(expected);
    // A parsed number literal is never empty, so front() is valid; the '-' is removed because
    // from_chars into an unsigned type would refuse it.
    negative = literal.front() == '-';
    if (negative) literal.remove_prefix(1);
    auto [end, status] = std::from_chars(literal.data(), literal.data() + literal.size(), magnitude);
    // A magnitude above 2^64 - 1 fails as out of range, not as a wrong type.
    if (status != std::errc() || end != literal.data() + literal.size()) return fail_range(expected);
    return true;
}

bool JsonValue::read_signed(std::string_view expected, int64_t min, int64_t max,
                            int64_t& out) const {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!read_integer(expected, negative, magnitude)) return false;
    // Compare magnitudes in unsigned arithmetic, so that the minimum itself fits.
    const uint64_t limit = negative ? uint64_t{0} - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
    if (magnitude > limit) return fail_range(expected);
    // Negating in unsigned arithmetic avoids signed overflow: a magnitude of 2^63 converts to the
    // int64 minimum.
    out = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool JsonValue::read_unsigned(std::string_view expected, uint64_t max, uint64_t& out) const {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!read_integer(expected, negative, magnitude)) return false;
    // "-0" is read as 0, while "-1" fails as out of range.
    if ((negative && magnitude != 0) || magnitude > max) return fail_range(expected);
    out = magnitude;
    return true;
}

bool JsonValue::read_int64(int64_t& out) const {
    using Limits = std::numeric_limits<int64_t>;
    return read_signed("a signed 64-bit integer", Limits::min(), Limits::max(), out);
}

bool JsonValue::read_int32(int32_t& out) const {
    using Limits = std::numeric_limits<int32_t>;
    int64_t wide = 0;
    if (!read_signed("a signed 32-bit integer", Limits::min(), Limits::max(), wide)) return false;
    // read_signed already bounded the value to the int32 range, so this narrowing is exact; the
    // same holds for the uint8 read below.
    out = static_cast<int32_t>(wide);
    return true;
}

bool JsonValue::read_uint64(uint64_t& out) const {
    return read_unsigned("an unsigned 64-bit integer", std::numeric_limits<uint64_t>::max(), out);
}

bool JsonValue::read_uint8(uint8_t& out) const {
    uint64_t wide = 0;
    if (!read_unsigned("an integer from 0 to 255", 255, wide)) return false;
    out = static_cast<uint8_t>(wide);
    return true;
}

bool JsonValue::read_number(double& out) const {
    if (!expect(JsonType::Number, "a number")) return false;
    std::string_view literal = raw();
    double value = 0.0;
    auto [end, status] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (status == std::errc::result_out_of_range && is_underflow(literal)) {
        // The sign is kept, so "-1e-400" reads as -0.0.
        out = literal.front() == '-' ? -0.0 : 0.0;
        return true;
    }
    // A literal that overflows a double, such as "1e400", ends here with the number-range message.
    if (status != std::errc() || end != literal.data() + literal.size() || !std::isfinite(value)) {
        document_->fail("invalid value: number out of range, expected a number");
        return false;
    }
    out = value;
    return true;
}

bool JsonValue::read_strings(std::vector<std::string>& out) const {
    // On failure, out keeps the elements read so far plus the empty string that was appended for
    // the failing element.
    out.clear();
    return read_array([&](JsonValue element) { return element.read_string(out.emplace_back()); });
}

}  // namespace velquin
