// The JSON reading layer: strict parsing, raw text, records by key and typed reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/json/json.h"

namespace velquin {
namespace {

using namespace std::string_literals;

// Parses `text`; returns "" on success, else the error.
std::string parse_error(std::string_view text) {
    // An empty result means success, so each case's expected error is "" when the text must parse.
    JsonDocument document(text);
    return document.ok() ? "" : document.error();
}

// Columns are 1-based. An empty text fails at column 1, and three spaces fail at column 4, one
// past the last byte.
TEST(JsonDocument, RefusesWhatIsNotExactlyOneValidValue) {
    struct Case {
        std::string text;
        std::string error;  // "" for success
    };
    // The `s` literals keep embedded NUL bytes in the text. A NUL after a complete value counts as
    // trailing characters. A NUL inside a string is reported as an unterminated string at its own
    // column, 8. "01" reads the 0, then rejects the 1 as trailing.
    const Case cases[] = {
        {"  {\"a\": [1, 2.5, -3e2, true, null]}\n", ""},
        {"", "expected a value at column 1"},
        {"   ", "expected a value at column 4"},
        {"{} x", "trailing characters at column 4"},
        {"{}{}", "trailing characters at column 3"},
        {"{}\0{}"s, "trailing characters at column 3"},
        {"{\"a\":\"b\0c\"}"s, "unterminated string at column 8"},
        {"[1,]", "expected a value at column 4"},
        {"{\"a\":1,}", "expected an object key at column 8"},
        {"{\"a\" 1}", "expected `:` at column 6"},
        {"01", "trailing characters at column 2"},
        {"1.", "invalid number at column 3"},
        {"\"tab\there\"", "invalid escape or control character in string at column 5"},
        {"\"\\x\"", "invalid escape or control character in string at column 2"},
        {"\"\xff\"", "invalid utf-8 in string at column 2"},
        {"\"\xc0\xaf\"", "invalid utf-8 in string at column 2"},      // overlong
        {"\"\xed\xa0\x80\"", "invalid utf-8 in string at column 2"},  // surrogate bytes
        {"\"\xe2\x82\"", "invalid utf-8 in string at column 2"},      // cut short
        {"\"\\ud800\"", "invalid unicode surrogate at column 2"},
        {"\"\\udc00\"", "invalid unicode surrogate at column 1"},
        {"{\"\\udfff\":1}", "invalid unicode surrogate at column 2"},
        {"\"\\ud83d\\ude00\"", ""},
        {"nul", "expected a value at column 4"},
        {"1e400", "number out of range at column 1"},
    };
    // Streams the text with each failure so a mismatched case can be told apart.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    }
}

// 200000 levels of nesting parse without a crash, so depth is not bounded by recursion or a fixed
// limit. The same brackets left unclosed must still fail.
TEST(JsonDocument, DeepNestingNeitherCrashesNorLimits) {
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(parse_error(deep), "");
    EXPECT_NE(parse_error(std::string(200000, '[')), "");
}

// Documents over a mebibyte take their own reader; they must read exactly like small ones,
// and the thread's shared reader must still serve small documents afterwards.
TEST(JsonDocument, LargeDocumentsReadLikeSmallOnes) {
    // 3 MiB is over a mebibyte, so these reads exercise the large-document path. The trailing `\n`
    // escape checks that decoding still happens there.
    const std::string body(3 << 20, 'x');
    std::string out;
    auto error = read_json("\"" + body + "\\n\"", [&](JsonValue v) { return v.read_string(out); });
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(out, body + "\n");
    EXPECT_EQ(parse_error("[\"" + body + "\"]"), "");
    EXPECT_NE(parse_error("[\"" + body + "\\q\"]"), "");
    EXPECT_NE(parse_error("[\"" + body + "\"] x"), "");
    // These small documents come after the large ones, to show the shared reader still works, and
    // still rejects bad input, once the large path has run.
    EXPECT_EQ(parse_error("{\"small\": [1, \"two\"]}"), "");
    EXPECT_NE(parse_error("{\"small\": }"), "");
}

// raw() is a slice of the input, so inner whitespace, undecoded escapes and the number's spelling
// "-0.50E+1" all survive unchanged.
TEST(JsonValue, RawTextIsTheValueExactlyAsWritten) {
    const std::string text = "{ \"a\" :\t{ \"b\" :  [1, 2 ] , \"s\":\"x\\ny\" } ,\"n\": -0.50E+1 }";
    JsonDocument document(text);
    ASSERT_TRUE(document.ok()) << document.error();
    std::map<std::string, std::string> raw;
    ASSERT_TRUE(document.root().read_map([&](std::string_view key, JsonValue value) {
        raw[std::string(key)] = value.raw();
        return true;
    }));
    EXPECT_EQ(raw["a"], "{ \"b\" :  [1, 2 ] , \"s\":\"x\\ny\" }");
    EXPECT_EQ(raw["n"], "-0.50E+1");
    // The text has no leading or trailing whitespace, so the root's raw text is the whole input.
    EXPECT_EQ(document.root().raw(), text.substr(0, text.size()));
}

TEST(JsonValue, StringsAreDecoded) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    const Case cases[] = {
        {"\"plain\"", "plain"},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "a\"b\\c/d\b\f\n\r\t"},
        {"\"\\u00e9\\u20ac\\ud83d\\ude00\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\"nul\\u0000inside\"", "nul\0inside"s},
        {"\"\xc3\xa9t\xc3\xa9\"", "\xc3\xa9t\xc3\xa9"},
    };
    for (const Case& c : cases) {
        std::string out;
        auto error = read_json(c.text, [&](JsonValue v) { return v.read_string(out); });
        EXPECT_FALSE(error) << *error;
        EXPECT_EQ(out, c.decoded) << c.text;
    }
}

// The tape is in document order: a container's token comes before its keys and values. Only "d\n"
// needed decoding, so only its token is flagged as a copy; the other strings are read straight
// from the input.
TEST(JsonDocument, OnlyEscapedStringsAreCopied) {
    JsonDocument document(R"({"a":"b", "c" : ["d\n", "e"]})");
    ASSERT_TRUE(document.ok());
    // Tape: object, "a", "b", "c", array, "d\n", "e"; the flag marks a decoded copy.
    const bool copied[] = {false, false, false, false, false, true, false};
    // std::size(copied) is 7, one entry per token listed above.
    for (uint32_t i = 0; i < std::size(copied); ++i) {
        EXPECT_EQ(document.token(i).flag, copied[i]) << i;
    }
    // string_of gives the decoded copy for the flagged token and the slice of the input for the
    // unflagged one.
    EXPECT_EQ(document.string_of(document.token(5)), "d\n");
    EXPECT_EQ(document.string_of(document.token(6)), "e");
}

// Reads `text` with the named typed read; returns the value as text or the error.
std::string read_as(std::string_view kind, std::string_view text) {
    std::string shown;
    auto error = read_json(text, [&](JsonValue v) {
        if (kind == "int64") {
            int64_t n = 0;
            // The comma expression sets shown only after a successful read, and keeps the lambda's
            // result true.
            return v.read_int64(n) && (shown = std::to_string(n), true);
        }
        if (kind == "int32") {
            int32_t n = 0;
            return v.read_int32(n) && (shown = std::to_string(n), true);
        }
        if (kind == "uint64") {
            uint64_t n = 0;
            return v.read_uint64(n) && (shown = std::to_string(n), true);
        }
        if (kind == "uint8") {
            uint8_t n = 0;
            return v.read_uint8(n) && (shown = std::to_string(n), true);
        }
        if (kind == "bool") {
            bool b = false;
            return v.read_bool(b) && (shown = b ? "true" : "false", true);
        }
        double d = 0;
        return v.read_number(d) && (shown = std::to_string(d), true);
    });
    // Returns the error message when the read fails, otherwise the value as text.
    return error ? *error : shown;
}

// "-0" reads as the integer 0, while "1.0" and "1e3" count as floating point even though their
// values are whole. "1e-400" reads as 0 through read_number, whereas "1e400" fails at parse.
// to_string prints doubles with six decimals.
TEST(JsonValue, TypedReadsCheckTypeAndRange) {
    struct Case {
        const char* kind;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"int64", "9223372036854775807", "9223372036854775807"},
        {"int64", "-9223372036854775808", "-9223372036854775808"},
        {"int64", "9223372036854775808",
         "invalid value: integer out of range, expected a signed 64-bit integer"},
        {"int64", "-9223372036854775809",
         "invalid value: integer out of range, expected a signed 64-bit integer"},
        {"int64", "123456789012345678901234567890",
         "invalid value: integer out of range, expected a signed 64-bit integer"},
        {"int64", "1.0", "invalid type: floating point, expected a signed 64-bit integer"},
        {"int64", "1e3", "invalid type: floating point, expected a signed 64-bit integer"},
        {"int64", "\"5\"", "invalid type: string, expected a signed 64-bit integer"},
        {"int64", "-0", "0"},
        {"int32", "2147483647", "2147483647"},
        {"int32", "-2147483648", "-2147483648"},
        {"int32", "2147483648", "invalid value: integer out of range, expected a signed 32-bit integer"},
        {"int32", "null", "invalid type: null, expected a signed 32-bit integer"},
        {"uint64", "18446744073709551615", "18446744073709551615"},
        {"uint64", "-1", "invalid value: integer out of range, expected an unsigned 64-bit integer"},
        {"uint8", "255", "255"},
        {"uint8", "256", "invalid value: integer out of range, expected an integer from 0 to 255"},
        {"number", "7", "7.000000"},
        {"number", "-0.25e1", "-2.500000"},
        {"number", "1e-400", "0.000000"},
        {"number", "true", "invalid type: boolean, expected a number"},
        {"bool", "false", "false"},
        {"bool", "0", "invalid type: integer, expected a boolean"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_as(c.kind, c.text), c.expected) << c.kind << " " << c.text;
    }
}

struct Limits {
    std::string limit_id;
    int64_t count = 0;
    std::vector<std::string> names;
};

// A record with a camelCase alias, the way account records are read.
std::optional<std::string> read_limits(std::string_view text, Limits& limits) {
    enum : uint8_t { kLimitId, kCount, kNames };
    static constexpr JsonKey kKeys[] = {
        {"limit_id", kLimitId}, {"limitId", kLimitId}, {"count", kCount}, {"names", kNames}};
    // read_record reports a root that is not an object as "expected struct" followed by the name
    // passed here, "Limits".
    return read_json(text, [&](JsonValue root) {
        return root.read_record("Limits", kKeys, [&](uint8_t field, JsonValue value) {
            switch (field) {
                case kLimitId: return value.read_string(limits.limit_id);
                case kCount: return value.read_int64(limits.count);
                default: return value.read_strings(limits.names);
            }
        });
    });
}

TEST(JsonValue, RecordsReadByKey) {
    struct Case {
        const char* text;
        const char* error;  // "" for success
    };
    // Unknown keys may repeat and are not read. Their values must still be valid JSON, so the
    // broken array under "other" fails at column 13.
    const Case cases[] = {
        {R"({"limitId":"a","count":2,"names":["x","y"],"other":{"deep":[1,{"x":null}]}})", ""},
        {R"({"other":1,"other":2})", ""},  // unknown keys may repeat
        {R"({"count":1,"count":2})", "duplicate field `count`"},
        {R"({"limit_id":"a","limitId":"b"})", "duplicate field `limit_id`"},
        {R"({"limit_id":null})", "invalid type: null, expected a string"},
        {R"({"names":"x"})", "invalid type: string, expected an array"},
        {R"({"names":["x",1]})", "invalid type: integer, expected a string"},
        {R"("text")", "invalid type: string, expected struct Limits"},
        {R"([])", "invalid type: array, expected struct Limits"},
        {R"({"other":[1,}})", "expected a value at column 13"},
    };
    for (const Case& c : cases) {
        Limits limits;
        auto error = read_limits(c.text, limits);
        EXPECT_EQ(error.value_or(""), c.error) << c.text;
    }
    // Reads the first case again to check that the values landed in the fields, not only that the
    // read succeeded.
    Limits limits;
    ASSERT_FALSE(read_limits(cases[0].text, limits));
    EXPECT_EQ(limits.limit_id, "a");
    EXPECT_EQ(limits.count, 2);
    EXPECT_EQ(limits.names, (std::vector<std::string>{"x", "y"}));
}

TEST(JsonValue, MapsKeepEveryEntryInOrder) {
    std::vector<std::pair<std::string, int64_t>> entries;
    auto error = read_json(R"({"b":1,"a\u0041":2,"b":3})", [&](JsonValue root) {
        return root.read_map([&](std::string_view key, JsonValue value) {
            // emplace_back returns a reference to the new pair, so read_int64 writes straight into
            // its second member.
            return value.read_int64(entries.emplace_back(std::string(key), 0).second);
        });
    });
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, int64_t>>{{"b", 1}, {"aA", 2}, {"b", 3}}));
}

}  // namespace
}  // namespace velquin
