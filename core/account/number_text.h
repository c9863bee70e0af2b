// Strict parsing of numbers written as text, shared by the lenient field readers and the
// usage-report parser. Both accept exactly the number grammar and nothing around it, so
// "12%" or "1.5x" are not numbers; callers trim first where padding is allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velquin {

// A decimal floating-point number: optional sign, digits with an optional fraction (or a
// fraction alone), optional exponent; also "inf", "infinity" and "nan" in any letter case.
// Values beyond the double range become infinities, tiny ones zero.
std::optional<double> parse_decimal_float(std::string_view text);

// An optional single "+" or "-" followed by ASCII digits only, fitting a signed 64-bit value.
std::optional<int64_t> parse_decimal_integer(std::string_view text);

}  // namespace velquin
