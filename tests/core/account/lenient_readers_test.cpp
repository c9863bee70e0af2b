/*
 * Tests the lenient readers that turn a JsonScalar into a double, an int64, a flag or an optional
 * text. On input they cannot read, they return 0, false or nullopt instead of an error. So a
 * failed read of a number looks the same as a real zero. Texts are trimmed before numeric reading,
 * integers only come from integer-typed scalars or plain digit text, and flags accept a narrow set
 * of spellings. The last test checks that shortest_double_text output parses back through
 * parse_decimal_float to the exact same double.
 */
#include "core/account/lenient_readers.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/account/number_text.h"

namespace velquin {
namespace {

using S = JsonScalar;

struct NumberCase {
    const char* name;
    JsonScalar value;
    double expected;
};

// Numeric text may have surrounding whitespace, including the non-ASCII space of the "wide space"
// row, a leading or trailing dot, a plus sign and an exponent. Any trailing garbage, "0x" prefix,
// incomplete exponent or non-number scalar yields 0.0.
TEST(LenientNumber, ReadsNumbersAndNumericTexts) {
    const NumberCase cases[] = {
        {"integer", S::of_unsigned(300), 300.0},
        {"negative integer", S::of_signed(-7), -7.0},
        {"real", S::of_real(42.5), 42.5},
        {"text", S::of_text("42.5"), 42.5},
        {"padded text", S::of_text(" \t-1.5e2\n"), -150.0},
        {"text with wide space", S::of_text("\xC2\xA0" "3"), 3.0},
        {"leading dot", S::of_text(".5"), 0.5},
        {"trailing dot", S::of_text("5."), 5.0},
        {"plus sign", S::of_text("+2"), 2.0},
        {"not a number", S::of_text("abc"), 0.0},
        {"percent attached", S::of_text("12%"), 0.0},
        {"hex", S::of_text("0x10"), 0.0},
        {"lone exponent", S::of_text("1e"), 0.0},
        {"empty text", S::of_text(""), 0.0},
        {"null", S::null(), 0.0},
        {"bool", S::of_bool(true), 0.0},
        {"compound", S::compound(), 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(lenient_number(c.value), c.expected) << c.name;
}

// The special words match in any case and with a sign, and overflow like 1e400 becomes infinity
// instead of 0. A truncated word such as "infinit" still fails to 0.
TEST(LenientNumber, AcceptsInfinityAndNanWordsInAnyCase) {
    EXPECT_EQ(lenient_number(S::of_text("inf")), std::numeric_limits<double>::infinity());
    EXPECT_EQ(lenient_number(S::of_text("-Infinity")), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(lenient_number(S::of_text("NaN"))));
    EXPECT_EQ(lenient_number(S::of_text("1e400")), std::numeric_limits<double>::infinity());
    EXPECT_EQ(lenient_number(S::of_text("infinit")), 0.0);
}

struct IntegerCase {
    const char* name;
    JsonScalar value;
    int64_t expected;
};

// Reals are refused even when whole, such as 1700000000.0. Unsigned values above INT64_MAX fail to
// 0 rather than wrapping. Digit text may carry one sign and padding and reaches INT64_MIN exactly,
// but one past INT64_MAX, a decimal point or an exponent gives 0.
TEST(LenientInteger, ReadsIntegerNumbersAndDigitTexts) {
    const IntegerCase cases[] = {
        {"integer", S::of_unsigned(300), 300},
        {"negative", S::of_signed(-5), -5},
        {"largest", S::of_unsigned(9223372036854775807ull), INT64_MAX},
        {"above signed range", S::of_unsigned(9223372036854775808ull), 0},
        {"real with fraction", S::of_real(1.5), 0},
        {"real written with .0", S::of_real(1700000000.0), 0},
        {"digit text", S::of_text("1700000000"), 1700000000},
        {"padded signed text", S::of_text("  -42 "), -42},
        {"plus text", S::of_text("+7"), 7},
        {"most negative text", S::of_text("-9223372036854775808"), INT64_MIN},
        {"overflowing text", S::of_text("9223372036854775808"), 0},
        {"decimal point text", S::of_text("1.0"), 0},
        {"exponent text", S::of_text("1e3"), 0},
        {"lone sign", S::of_text("-"), 0},
        {"double sign", S::of_text("--1"), 0},
        {"empty", S::of_text(""), 0},
        {"null", S::null(), 0},
        {"bool", S::of_bool(true), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(lenient_integer(c.value), c.expected) << c.name;
}

struct FlagCase {
    const char* name;
    JsonScalar value;
    bool expected;
};

// Any nonzero signed-range integer is true, negatives included. An unsigned value beyond the
// signed range is false even though nonzero. Reals are always false here. Text is trimmed then
// compared case-sensitively, so only "true" and "1" are true.
TEST(LenientFlag, InterpretsBooleansNumbersAndTexts) {
    const FlagCase cases[] = {
        {"true", S::of_bool(true), true},
        {"false", S::of_bool(false), false},
        {"one", S::of_unsigned(1), true},
        {"zero", S::of_unsigned(0), false},
        {"negative", S::of_signed(-3), true},
        {"above signed range", S::of_unsigned(9223372036854775808ull), false},
        {"real", S::of_real(1.0), false},
        {"text true", S::of_text("true"), true},
        {"padded text 1", S::of_text(" 1 "), true},
        {"capital TRUE", S::of_text("TRUE"), false},
        {"text 0", S::of_text("0"), false},
        {"text yes", S::of_text("yes"), false},
        {"null", S::null(), false},
        {"compound", S::compound(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(lenient_flag(c.value), c.expected) << c.name;
}

struct TextCase {
    const char* name;
    JsonScalar value;
    std::optional<std::string> expected;
};

// Text comes back untouched, padding included. Numbers are printed, with a whole real keeping ".0"
// so it still reads as a real. The full unsigned 64-bit range prints without sign issues. Null,
// bool and compound give nullopt.
TEST(LenientText, KeepsTextsAndPrintsNumbers) {
    const TextCase cases[] = {
        {"text unchanged", S::of_text(" a b "), " a b "},
        {"empty text", S::of_text(""), ""},
        {"integer", S::of_unsigned(12), "12"},
        {"negative integer", S::of_signed(-12), "-12"},
        {"large unsigned", S::of_unsigned(18446744073709551615ull), "18446744073709551615"},
        {"real", S::of_real(12.5), "12.5"},
        {"real with zero fraction", S::of_real(3.0), "3.0"},
        {"null", S::null(), std::nullopt},
        {"bool", S::of_bool(true), std::nullopt},
        {"compound", S::compound(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lenient_text(c.value), c.expected) << c.name;
}

TEST(ShortestDoubleText, ReadsBackAsTheSameValue) {
    // EXPECT_EQ compares exactly, so the printed text must round-trip bit for bit, including
    // values like 1/3 that need many digits.
    for (double value : {0.1, 1.0 / 3.0, 1e300, -2.5e-8, 123456789.125}) {
        std::string text = shortest_double_text(value);
        EXPECT_EQ(parse_decimal_float(text), value) << text;
    }
}

}  // namespace
}  // namespace velquin
