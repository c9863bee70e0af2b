// The four forgiving readers for scalar members of the account records. The app server's
// records come from several server versions that disagree on types (a percentage sent as
// text, a flag sent as 0/1, a token count sent as a number), so each reader accepts any
// JSON value and degrades to a fallback instead of failing the whole query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velquin {

// One JSON value as the reader met it, reduced to what the lenient readers look at.
// Integers written without fraction or exponent arrive as int64_t (negative) or uint64_t;
// every other number (and integers too large for 64 bits) arrives as double.
struct JsonScalar {
    struct Null {};
    struct Compound {};  // an array or an object

    std::variant<Null, bool, int64_t, uint64_t, double, std::string, Compound> value;

    static JsonScalar null() { return {}; }
    static JsonScalar of_bool(bool value) { return {value}; }
    // Non-negative values are stored as uint64_t, so each integer has one form.
    static JsonScalar of_signed(int64_t value);
    static JsonScalar of_unsigned(uint64_t value) { return {value}; }
    static JsonScalar of_real(double value) { return {value}; }
    static JsonScalar of_text(std::string value) { return {std::move(value)}; }
    static JsonScalar compound() { return {Compound{}}; }
};

// A 64-bit float: numbers as they are, texts parsed after trimming; else 0.0.
double lenient_number(const JsonScalar& value);
// A signed 64-bit integer from an integer-written number or a "[+-]digits" text; else 0.
int64_t lenient_integer(const JsonScalar& value);
// Booleans as they are; non-zero integers and the texts "1" and "true" are true.
bool lenient_flag(const JsonScalar& value);
// Texts as they are, numbers as their decimal text; absent for everything else.
std::optional<std::string> lenient_text(const JsonScalar& value);

// A double in the shortest form that reads back as the same value, as the JSON writer
// prints it ("12.5", "3.0", "1e300").
std::string shortest_double_text(double value);

}  // namespace velquin
