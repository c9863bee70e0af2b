// The four forgiving readers for scalar members of the account records. The app server's
// records come from several server versions that disagree on types (a percentage sent as
// text, a flag sent as 0/1, a token count sent as a number), so each reader accepts any
// JSON value and degrades to a fallback instead of failing the whole query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velquin {

// One JSON value as the reader met it, reduced to what the lenient readers look at.
// Integers written without fraction or exponent arrive as Signed (negative) or Unsigned;
// every other number (and integers too large for 64 bits) arrives as Real.
struct JsonScalar {
    enum class Kind { Null, Bool, Signed, Unsigned, Real, Text, Compound };

    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    double real = 0.0;
    std::string text;

    static JsonScalar null() { return {}; }
    static JsonScalar of_bool(bool value);
    static JsonScalar of_signed(int64_t value);  // non-negative values are stored as Unsigned
    static JsonScalar of_unsigned(uint64_t value);
    static JsonScalar of_real(double value);
    static JsonScalar of_text(std::string value);
    static JsonScalar compound();  // an array or an object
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
