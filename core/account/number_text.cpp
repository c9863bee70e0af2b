#include "core/account/number_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace velquin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t count_digits(std::string_view text, size_t pos) {
    size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    return pos - start;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// True when `text` (sign already removed) is digits[.digits][e[sign]digits] with at least
// one digit in the mantissa.
bool is_plain_float(std::string_view text) {
    size_t pos = 0;
    size_t whole_digits = count_digits(text, pos);
    pos += whole_digits;
    size_t fraction_digits = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        fraction_digits = count_digits(text, pos);
        pos += fraction_digits;
    }
    if (whole_digits + fraction_digits == 0) return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        size_t exponent_digits = count_digits(text, pos);
        if (exponent_digits == 0) return false;
        pos += exponent_digits;
    }
    return pos == text.size();
}

// The power of ten of the first non-zero digit of `text`, a plain float as above: 2 for
// "123", -3 for "0.00123e0", 7 for "1.5e7". Exponents too long for 64 bits are clamped,
// which keeps the sign, all that matters to the caller.
int64_t decimal_order(std::string_view text) {
    const size_t exponent_mark = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exponent_mark);
    int64_t exponent = 0;
    if (exponent_mark != std::string_view::npos) {
        std::string_view digits = text.substr(exponent_mark + 1);
        const bool negative = digits.front() == '-';
        if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        (void)end;
        if (error != std::errc()) exponent = std::numeric_limits<int64_t>::max() / 2;
        if (negative) exponent = -exponent;
    }
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return exponent;  // zero: any order will do
    const auto place = first < point ? static_cast<int64_t>(point - first - 1)
                                     : -static_cast<int64_t>(first - point);
    return place + exponent;
}

// `text` (sign already removed) as a double, rounded to nearest in any locale. Values
// beyond the double range become infinity, values too small for it zero.
double unsigned_float_value(std::string_view text) {
    double value = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        return decimal_order(text) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
}

}  // namespace

std::optional<double> parse_decimal_float(std::string_view text) {
    std::string_view unsigned_part = text;
    if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
        unsigned_part.remove_prefix(1);
    }
    const bool negative = !text.empty() && text.front() == '-';
    double magnitude = 0.0;
    if (equals_ignoring_case(unsigned_part, "inf") || equals_ignoring_case(unsigned_part, "infinity")) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(unsigned_part, "nan")) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else if (is_plain_float(unsigned_part)) {
        magnitude = unsigned_float_value(unsigned_part);
    } else {
        return std::nullopt;
    }
    return negative ? -magnitude : magnitude;
}

std::optional<int64_t> parse_decimal_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || count_digits(text, 0) != text.size()) return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative value fits as well.
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > kMaxPositive) return std::nullopt;
        return static_cast<int64_t>(magnitude);
    }
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

}  // namespace velquin
