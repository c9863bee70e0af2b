// The two readers of a JsonDocument: the fast one that parses nearly every line, and
// the checking one that decides every failure. Whatever the text, both must leave the
// same document: the same tape, the same decoded strings, the same error text and column.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/text/utf8.h"

namespace velquin {
namespace {

using namespace std::string_literals;

const std::string kA40(40, 'a');

std::string token_text(const JsonDocument& document, uint32_t index) {
    const JsonToken& t = document.token(index);
    std::string text = "token " + std::to_string(index) + ": type " +
                       std::to_string(static_cast<int>(t.type)) + " [" + std::to_string(t.begin) +
                       ", " + std::to_string(t.end) + ") next " + std::to_string(t.next) +
                       " flag " + std::to_string(t.flag);
    if (t.type == JsonType::String) {
        // An escaped string's decoded text lies where each reader keeps it (decoded when
        // read, or in the arena), so only an unescaped one's offset is comparable.
        if (!t.flag) text += " text " + std::to_string(t.text_begin);
        text += " size " + std::to_string(t.text_size) + " \"" + std::string(document.string_of(t)) +
                "\"";
    }
    return text;
}

// "" when both documents hold the same outcome, else the first thing that differs.
std::string first_difference(const JsonDocument& expected, const JsonDocument& actual) {
    if (expected.ok() != actual.ok() || expected.error() != actual.error()) {
        return "outcome: \"" + expected.error() + "\" vs \"" + actual.error() + "\"";
    }
    if (!expected.ok()) return "";
    const uint32_t tokens = expected.token(0).next;
    if (actual.token(0).next != tokens) return "tape size differs";
    for (uint32_t i = 0; i < tokens; ++i) {
        const std::string want = token_text(expected, i);
        const std::string got = token_text(actual, i);
        if (want != got) return want + "\n   vs " + got;
    }
    return "";
}

const char* mode_name(JsonParseMode mode) {
    return mode == JsonParseMode::CheckUtf8 ? "CheckUtf8" : "ValidUtf8";
}

// Parses `text` with the checking reader alone, checks its outcome against
// `expected_error` ("" for success), and checks that every mode that starts with the fast
// reader leaves the same document. ValidUtf8 is only tried on what is UTF-8, as promised.
void expect_readers_agree(const std::string& text, const std::string& expected_error,
                          const std::string& shown) {
    JsonDocument reference(text, JsonParseMode::CheckingReaderOnly);
    EXPECT_EQ(reference.ok() ? "" : reference.error(), expected_error) << shown;
    std::vector<JsonParseMode> modes = {JsonParseMode::CheckUtf8};
    if (is_valid_utf8(text)) modes.push_back(JsonParseMode::ValidUtf8);
    for (JsonParseMode mode : modes) {
        JsonDocument document(text, mode);
        EXPECT_EQ(first_difference(reference, document), "") << mode_name(mode) << " " << shown;
    }
}

void expect_readers_agree(const std::string& text, const std::string& expected_error) {
    expect_readers_agree(text, expected_error, testing::PrintToString(text));
}

// Today's error texts, which agents' tooling and the tests above them rely on.
TEST(JsonReaders, EveryFailureReadsTheSameThroughBothReaders) {
    struct Case {
        std::string text;
        std::string error;  // "" for success
    };
    const Case cases[] = {
        // empty
        {""s, "expected a value at column 1"},
        {"   "s, "expected a value at column 4"},
        {"\n"s, "expected a value at column 2"},
        // truncated
        {"{"s, "expected an object key at column 2"},
        {"["s, "expected a value at column 2"},
        {"{\"a\""s, "expected `:` at column 5"},
        {"{\"a\":"s, "expected a value at column 6"},
        {"{\"a\":1"s, "expected `,` or `}` at column 7"},
        {"[1"s, "expected `,` or `]` at column 3"},
        {"[1,"s, "expected a value at column 4"},
        {"\"abc"s, "unterminated string at column 5"},
        {"tru"s, "expected a value at column 4"},
        {"fals"s, "expected a value at column 5"},
        {"nul"s, "expected a value at column 4"},
        {"-"s, "expected a value at column 2"},
        {"1e"s, "invalid number at column 3"},
        {"1e+"s, "invalid number at column 4"},
        {"1."s, "invalid number at column 3"},
        {"{\"a\":tr}"s, "expected a value at column 8"},
        {"\""s + kA40, "unterminated string at column 42"},
        {"[\""s + kA40 + "\\n"s, "unterminated string at column 45"},
        // structure
        {"{1:2}"s, "expected an object key at column 2"},
        {"{\"a\" 1}"s, "expected `:` at column 6"},
        {"{\"a\":1,}"s, "expected an object key at column 8"},
        {"{\"a\":1 \"b\":2}"s, "expected `,` or `}` at column 8"},
        {"[1 2]"s, "expected `,` or `]` at column 4"},
        {"[,1]"s, "expected a value at column 2"},
        {"[1,]"s, "expected a value at column 4"},
        {"]"s, "expected a value at column 1"},
        {"}"s, "expected a value at column 1"},
        {"{]"s, "expected an object key at column 2"},
        {"[}"s, "expected a value at column 2"},
        {"'a'"s, "expected a value at column 1"},
        {"NaN"s, "expected a value at column 1"},
        {"Infinity"s, "expected a value at column 1"},
        // escape
        {"\"\\x\""s, "invalid escape or control character in string at column 2"},
        {"\"\\"s, "invalid escape or control character in string at column 2"},
        {"\"\\u12\""s, "invalid unicode escape at column 2"},
        {"\"\\u12G4\""s, "invalid unicode escape at column 2"},
        {"\"\\U0041\""s, "invalid escape or control character in string at column 2"},
        {"\"\\'\""s, "invalid escape or control character in string at column 2"},
        {"\"abc\\"s, "invalid escape or control character in string at column 5"},
        {"\""s + kA40 + "\\q\""s, "invalid escape or control character in string at column 42"},
        {"\"\\u\""s, "invalid unicode escape at column 2"},
        {"\"\\u00\""s, "invalid unicode escape at column 2"},
        // surrogate
        {"\"\\ud800\""s, "invalid unicode surrogate at column 2"},
        {"\"\\ud800x\""s, "invalid unicode surrogate at column 2"},
        {"\"\\ud800\\u0041\""s, "invalid unicode surrogate at column 2"},
        {"\"\\udc00\""s, "invalid unicode surrogate at column 1"},
        {"\"\\udfff\""s, "invalid unicode surrogate at column 1"},
        {"\"a\\udc00b\""s, "invalid unicode surrogate at column 1"},
        {"{\"\\udc00\":1}"s, "invalid unicode surrogate at column 2"},
        {"\"\\ud800\\ud800\""s, "invalid unicode surrogate at column 2"},
        {"\"\\ud800\\\""s, "invalid unicode surrogate at column 2"},
        {"\"\\ude00\\ud83d\""s, "invalid unicode surrogate at column 8"},
        {"\"\\ud83d\\ude00\""s, ""},
        {"\"\\uDBFF\\uDFFF\""s, ""},
        {"[\""s + kA40 + "\\udc00"s + kA40 + "\"]"s, "invalid unicode surrogate at column 2"},
        {"\"\\ud83d\\u00e9\""s, "invalid unicode surrogate at column 2"},
        // control
        {"\"a\tb\""s, "invalid escape or control character in string at column 3"},
        {"\"\x01\""s, "invalid escape or control character in string at column 2"},
        {"\"\x19\""s, "invalid escape or control character in string at column 2"},
        {"\"\x1a\""s, "invalid escape or control character in string at column 2"},
        {"\"\x1f\""s, "invalid escape or control character in string at column 2"},
        {"\"\x7f\""s, ""},
        {"\"\n\""s, "invalid escape or control character in string at column 2"},
        {"\"\r\""s, "invalid escape or control character in string at column 2"},
        {"\""s + kA40 + "\x1a"s + kA40 + "\""s, "invalid escape or control character in string at column 42"},
        {"\""s + kA40 + "\x1f"s + kA40 + "\""s, "invalid escape or control character in string at column 42"},
        {"\""s + kA40 + "\x01"s + kA40 + "\""s, "invalid escape or control character in string at column 42"},
        {"{\"k\x1b\":1}"s, "invalid escape or control character in string at column 4"},
        {"\x1a"s, "expected a value at column 1"},
        {"[1,\x1f""2]"s, "expected a value at column 4"},
        {"\x0c{}"s, "expected a value at column 1"},
        {"{}\x0b"s, "trailing characters at column 3"},
        // utf8 in string
        {"\"\xff\""s, "invalid utf-8 in string at column 2"},
        {"\"\xc0\xaf\""s, "invalid utf-8 in string at column 2"},
        {"\"\xc1\xbf\""s, "invalid utf-8 in string at column 2"},
        {"\"\xe0\x80\xaf\""s, "invalid utf-8 in string at column 2"},
        {"\"\xf0\x80\x80\xaf\""s, "invalid utf-8 in string at column 2"},
        {"\"\xed\xa0\x80\""s, "invalid utf-8 in string at column 2"},
        {"\"\xed\xbf\xbf\""s, "invalid utf-8 in string at column 2"},
        {"\"\xf4\x90\x80\x80\""s, "invalid utf-8 in string at column 2"},
        {"\"\xf5\x80\x80\x80\""s, "invalid utf-8 in string at column 2"},
        {"\"\xe2\x82\""s, "invalid utf-8 in string at column 2"},
        {"\"\x80\""s, "invalid utf-8 in string at column 2"},
        {"\"\xc3\""s, "invalid utf-8 in string at column 2"},
        {"\"\xc3"s, "invalid utf-8 in string at column 2"},
        {"\""s + kA40 + "\xe9"s + kA40 + "\""s, "invalid utf-8 in string at column 42"},
        {"{\"caf\xe9\":1}"s, "invalid utf-8 in string at column 6"},
        {"\"\xc3\xa9\xff\""s, "invalid utf-8 in string at column 4"},
        // utf8 outside
        {"\xff"s, "expected a value at column 1"},
        {"[\xff]"s, "expected a value at column 2"},
        {"{\"a\":1}\xff"s, "trailing characters at column 8"},
        {"\xef\xbb\xbf{}"s, "expected a value at column 1"},
        {" \xc2\xa0{}"s, "expected a value at column 2"},
        {"[1,\xc3\xa9]"s, "expected a value at column 4"},
        {"{\"a\":1}\xc3"s, "trailing characters at column 8"},
        // nul
        {"\x00"s, "expected a value at column 1"},
        {"{\x00}"s, "expected an object key at column 2"},
        {"[1\x00]"s, "expected `,` or `]` at column 3"},
        {"{}\x00"s, "trailing characters at column 3"},
        {"\"a\x00""b\""s, "unterminated string at column 3"},
        {"{}  \x00"s, "trailing characters at column 5"},
        {"1\x00"s, "trailing characters at column 2"},
        {"\""s + kA40 + "\x00"s + kA40 + "\""s, "unterminated string at column 42"},
        {"[\x00"s, "expected a value at column 2"},
        {"{\"a\":\"b\x00""c\"}"s, "unterminated string at column 8"},
        {"\"\\\x00\""s, "invalid escape or control character in string at column 2"},
        {"tr\x00""e"s, "expected a value at column 3"},
        {"\x00 "s, "expected a value at column 1"},
        // trailing
        {"{} x"s, "trailing characters at column 4"},
        {"[]]"s, "trailing characters at column 3"},
        {"1 2"s, "trailing characters at column 3"},
        {"\"a\"\"b\""s, "trailing characters at column 4"},
        {"{},"s, "trailing characters at column 3"},
        {"nullx"s, "trailing characters at column 5"},
        {"truex"s, "trailing characters at column 5"},
        {"1x"s, "trailing characters at column 2"},
        {"{}{}"s, "trailing characters at column 3"},
        {"01"s, "trailing characters at column 2"},
        {"[] \n\t\r x"s, "trailing characters at column 8"},
        {"0x10"s, "trailing characters at column 2"},
        // number
        {"1e400"s, "number out of range at column 1"},
        {"-1e400"s, "number out of range at column 1"},
        {"1E400"s, "number out of range at column 1"},
        {"1.e5"s, "invalid number at column 3"},
        {".5"s, "expected a value at column 1"},
        {"+1"s, "expected a value at column 1"},
        {"--1"s, "expected a value at column 2"},
        {"1.5e"s, "invalid number at column 5"},
        {"-a"s, "expected a value at column 2"},
        {"1e99999999999"s, "number out of range at column 1"},
        {"[1e400]"s, "number out of range at column 2"},
        {"{\"n\":-1e999}"s, "number out of range at column 6"},
        // valid
        {"1e-400"s, ""},
        {"-0"s, ""},
        {"-0.0e-0"s, ""},
        {"123456789012345678901234567890123456789"s, ""},
        {"-1.7976931348623157e308"s, ""},
        // numbers near the range the fast reader leaves to the checking one
        {"123456789012345678"s, ""},
        {"1234567890123456789"s, ""},
        {"18446744073709551615"s, ""},
        {"18446744073709551616"s, ""},
        {"[1e99, 1e100, 1e308, 1E+308, 1e-999999, 0.5e01]"s, ""},
        {"1e309"s, "number out of range at column 1"},
        {"1.5e309"s, ""},
        {"1.5e310"s, "number out of range at column 1"},
        {"1e0309"s, "number out of range at column 1"},
        {"1"s + std::string(400, '0'), "number out of range at column 1"},
        {"0."s + std::string(400, '0') + "1"s, ""},
        // escapes the fast reader counts the decoded length of
        {"\"\\u0000\\u007f\\u0080\\u07ff\\u0800\\uffff\\/\\b\\f\\r\""s, ""},
        {"  {\"a\": [1, 2.5, -3e2, true, null]}\n"s, ""},
        {"\"\x7f\""s, ""},
        {"\"\xf4\x8f\xbf\xbf\""s, ""},
        {"\"\xef\xbf\xbf\xc2\x80\""s, ""},
    };
    for (const Case& c : cases) expect_readers_agree(c.text, c.error);
}

// An empty view may carry no pointer at all (a default std::string_view); every mode must
// fail it as "expected a value" without handing that null pointer on.
TEST(JsonReaders, AnEmptyViewWithoutDataIsAnEmptyDocument) {
    for (JsonParseMode mode : {JsonParseMode::CheckUtf8, JsonParseMode::ValidUtf8,
                               JsonParseMode::CheckingReaderOnly}) {
        JsonDocument document(std::string_view(), mode);
        EXPECT_FALSE(document.ok());
        EXPECT_EQ(document.error(), "expected a value at column 1");
    }
}

TEST(JsonReaders, DeepNestingReadsAlike) {
    constexpr size_t n = 100000;
    auto repeat = [](std::string_view part, size_t times) {
        std::string out;
        out.reserve(part.size() * times);
        for (size_t i = 0; i < times; ++i) out += part;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"arrays", repeat("[", n) + repeat("]", n), ""},
        {"objects", repeat("{\"a\":", n) + "1" + repeat("}", n), ""},
        {"mixed", repeat("[{\"a\":", n / 2) + "1" + repeat("}]", n / 2), ""},
        {"unclosed", repeat("[", n), "expected a value at column 100001"},
        {"wrong bracket", repeat("[", n) + repeat("]", n - 1) + "}",
         "expected `,` or `]` at column 200000"},
        {"garbage inside", repeat("[", n) + "x", "expected a value at column 100001"},
        {"object without value", repeat("{\"a\":", n) + repeat("}", n),
         "expected a value at column 500001"},
        {"lone surrogate inside", repeat("[", n) + "\"\\udc00\"" + repeat("]", n),
         "invalid unicode surrogate at column 100001"},
        {"trailing", repeat("[{\"a\":", n / 2) + "1" + repeat("}]", n / 2) + " x",
         "trailing characters at column 400003"},
    };
    for (const Case& c : cases) expect_readers_agree(c.text, c.error, c.name);
}

// The fast reader scans strings 16 bytes at a time, then byte by byte up to the end, and
// RapidJSON's own SIMD scan once missed raw bytes 0x1A..0x1F, so where the bad byte falls
// matters. Escaped text in front puts the scan in its after-an-escape loop.
TEST(JsonReaders, ControlBytesInStringsAreRefusedAtEveryAlignment) {
    for (const std::string& lead : {""s, "\\n"s, "\\u00e9\\t"s}) {
        for (size_t run = 0; run < 48; ++run) {
            for (char control : {'\x01', '\x0a', '\x19', '\x1a', '\x1d', '\x1f'}) {
                const std::string body = lead + std::string(run, 'a') + control + kA40;
                const size_t column = 2 + lead.size() + run;
                const std::string error =
                    "invalid escape or control character in string at column " + std::to_string(column);
                expect_readers_agree("\"" + body + "\"", error,
                                     "run " + std::to_string(run) + " byte " + std::to_string(control));
                expect_readers_agree("{\"" + body + "\":1}", "invalid escape or control character "
                                     "in string at column " + std::to_string(column + 1),
                                     "key, run " + std::to_string(run));
            }
        }
    }
}

// Escapes at every offset of the 16-byte string scan must count their decoded length right,
// decode right when read and keep raw offsets.
TEST(JsonReaders, EscapedStringsDecodeAlikeAtEveryAlignment) {
    for (size_t run = 0; run < 48; ++run) {
        const std::string a(run, 'a'), b(33, 'b'), c(17, 'c');
        const std::string raw = a + "\\n" + b + "\\u00e9" + c + "\\\"\\\\" + a + "\\ud83d\\ude00" + b;
        const std::string decoded = a + "\n" + b + "\xc3\xa9" + c + "\"\\" + a + "\xf0\x9f\x98\x80" + b;
        const std::string text = "[\"" + raw + "\", {\"" + raw + "\" : \"" + a + "\"}, 1]";
        expect_readers_agree(text, "", "run " + std::to_string(run));
        std::vector<std::string> strings;
        JsonDocument document(text);
        ASSERT_TRUE(document.ok()) << document.error();
        for (uint32_t i = 0; i < document.token(0).next; ++i) {
            if (document.token(i).type == JsonType::String) {
                strings.emplace_back(document.string_of(document.token(i)));
            }
        }
        EXPECT_EQ(strings, (std::vector<std::string>{decoded, decoded, a})) << run;
    }
}

// Scratch buffers are recycled from line to line: a short line after a long one must read
// as itself, not run on into what the long one left behind.
TEST(JsonReaders, ShortLineAfterALongOneReadsAsItself) {
    const std::string long_line = "[\"" + std::string(300, 'x') + "\", 12345, true]";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"[\"xx", "unterminated string at column 5"},
        {"[\"xx\"", "expected `,` or `]` at column 6"},
        {"[\"", "unterminated string at column 3"},
        {"[\"xx\", 123", "expected `,` or `]` at column 11"},
        {"[\"xx\", 12345, tru", "expected a value at column 18"},
    };
    for (const auto& c : cases) {
        JsonDocument before(long_line);
        ASSERT_TRUE(before.ok()) << before.error();
        expect_readers_agree(c.text, c.error);
    }
}

// Texts over a mebibyte get a reader of their own; they read like small ones.
TEST(JsonReaders, LargeTextsReadAlike) {
    const std::string body(3 << 20, 'x');
    expect_readers_agree("[\"" + body + "\\n\", 1, {\"k\":\"" + body + "\"}]", "", "large");
    expect_readers_agree("[\"" + body + "\x1f\"]",
                         "invalid escape or control character in string at column " +
                             std::to_string(body.size() + 3),
                         "large with control byte");
    expect_readers_agree("[\"" + body + "\xff\"]",
                         "invalid utf-8 in string at column " + std::to_string(body.size() + 3),
                         "large with invalid utf-8");
    expect_readers_agree("\"" + body + "\" x",
                         "trailing characters at column " + std::to_string(body.size() + 4),
                         "large with trailing characters");
}

// A line of escaped strings `size` bytes long or so, filled with `fill`, and what they
// decode to.
struct EscapedLine {
    std::string text;
    std::vector<std::string> decoded;
};

EscapedLine escaped_line(char fill, size_t size) {
    const std::string run(size / 2, fill);
    return {"[\"" + run + "\\n" + fill + "\", {\"k\\t" + fill + "\": \"\\u00e9" + run + "\"}]",
            {run + "\n" + fill, "k\t"s + fill, "\xc3\xa9" + run}};
}

std::vector<std::string> decoded_strings(const JsonDocument& document) {
    std::vector<std::string> strings;
    for (uint32_t i = 0; i < document.token(0).next; ++i) {
        if (document.token(i).type == JsonType::String) {
            strings.emplace_back(document.string_of(document.token(i)));
        }
    }
    return strings;
}

// Decoded strings stay in the document's own buffers, so a document must keep reading right
// while others are parsed on the same thread (readers parse JSON texts nested in a line
// while the line's document is still being read): a buffer shared by the thread would
// hand the first document the second one's bytes.
TEST(JsonReaders, DecodedStringsOutliveLaterParsesOnTheThread) {
    constexpr size_t kSmall = 64, kLarge = (1 << 20) + 4096;
    const struct {
        const char* name;
        size_t first_size;
        size_t second_size;
    } cases[] = {
        {"small, then small", kSmall, kSmall},
        {"small, then large", kSmall, kLarge},
        {"large, then small", kLarge, kSmall},
        {"large, then large", kLarge, kLarge},
    };
    for (const auto& c : cases) {
        const EscapedLine first = escaped_line('a', c.first_size);
        const EscapedLine second = escaped_line('b', c.second_size);
        for (JsonParseMode mode : {JsonParseMode::CheckUtf8, JsonParseMode::ValidUtf8}) {
            JsonDocument kept(first.text, mode);
            ASSERT_TRUE(kept.ok()) << kept.error();
            {
                // Parsed and released, so its buffers go back for the next document.
                JsonDocument released(second.text, mode);
                ASSERT_TRUE(released.ok()) << released.error();
                EXPECT_EQ(decoded_strings(released), second.decoded) << c.name;
            }
            JsonDocument alive(second.text, mode);
            ASSERT_TRUE(alive.ok()) << alive.error();
            EXPECT_EQ(decoded_strings(kept), first.decoded) << c.name << " " << mode_name(mode);
            EXPECT_EQ(decoded_strings(alive), second.decoded) << c.name << " " << mode_name(mode);
        }
    }
}

// Escaped strings are decoded when first read: a view handed out earlier must stay valid
// while later strings are decoded, and a second read must give the same text.
TEST(JsonReaders, ViewsOfDecodedStringsStayValidAsMoreAreRead) {
    std::string text = "[";
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        const std::string run(static_cast<size_t>(i % 37), 'a' + static_cast<char>(i % 26));
        text += (i ? ",\"" : "\"") + run + "\\n" + std::to_string(i) + "\"";
        expected.push_back(run + "\n" + std::to_string(i));
    }
    text += "]";
    for (JsonParseMode mode : {JsonParseMode::CheckUtf8, JsonParseMode::CheckingReaderOnly}) {
        JsonDocument document(text, mode);
        ASSERT_TRUE(document.ok()) << document.error();
        std::vector<std::string_view> views;
        for (uint32_t i = 1; i < document.token(0).next; ++i) {
            views.push_back(document.string_of(document.token(i)));
        }
        ASSERT_EQ(views.size(), expected.size());
        for (size_t i = 0; i < views.size(); ++i) {
            EXPECT_EQ(views[i], expected[i]) << i;
            EXPECT_EQ(document.string_of(document.token(static_cast<uint32_t>(i + 1))), expected[i]);
        }
    }
}

}  // namespace
}  // namespace velquin
