#include "core/account/number_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <string>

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

// strtod in the "C" locale, so that a caller's LC_NUMERIC never changes the decimal point.
double c_locale_strtod(const std::string& text) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_decimal_float(std::string_view text) {
    std::string_view unsigned_part = text;
    if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
        unsigned_part.remove_prefix(1);
    }
    bool is_special = equals_ignoring_case(unsigned_part, "inf") ||
                      equals_ignoring_case(unsigned_part, "infinity") ||
                      equals_ignoring_case(unsigned_part, "nan");
    if (!is_special && !is_plain_float(unsigned_part)) return std::nullopt;
    return c_locale_strtod(std::string(text));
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
