// JsonDocument: one JSON text, validated in full and laid out as a flat token tape.
//
// The text is parsed once by RapidJSON's SAX reader (strict JSON, every byte checked as
// UTF-8, numbers kept as their literal text). Each value becomes a token that records
// where it starts and ends in the text, so the raw text of any value is a slice of the
// input, byte for byte as written, and any value can be read later (JsonValue) without
// parsing again. Strings without escapes are slices of the input too; escaped strings are
// decoded into buffers the document owns: by the checking reader as it parses, after the
// fast reader only when somebody reads them.
//
// Two readers do the work (json_fast_parse.h, json_checking_parse.h). The fast one
// checks the whole text as UTF-8 in one pass and then scans it once, without copying it.
// The checking one (RapidJSON's SAX reader) validates every byte as it goes; it decides
// every failure, so the error texts and columns never depend on which reader ran first.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

class JsonValue;

enum class JsonType : uint8_t { Null, Bool, Number, String, Array, Object };

// One value (or object key) on the tape.
struct JsonToken {
    uint32_t begin = 0;       // offset of the value's first byte in the text
    uint32_t end = 0;         // offset one past its last byte
    uint32_t next = 0;        // tape index after this value and everything inside it
    uint32_t text_begin = 0;  // strings: where the decoded text starts (see flag)
    uint32_t text_size = 0;   // strings: length of the decoded text
    JsonType type = JsonType::Null;
    // Bool: the value. String: it had escapes, so its decoded text is not the text's body
    // but lives in one of the document's decoded buffers (see JsonDocument::string_of).
    bool flag = false;
    // Escaped string from the fast reader: text_begin has moved from the body in the text
    // to the string's entry in the lazily decoded strings.
    bool decoded = false;
};

// The growable buffers of one parse. Lines are parsed by the hundred thousand, so these
// are recycled per thread instead of being allocated anew for every document. Each live
// document holds its own: readers parse nested JSON texts while the outer document is
// still being read, on the same thread.
struct JsonScratch {
    std::vector<JsonToken> tape;
    // Decoded text of escaped strings when the checking reader built the tape.
    std::string arena;
    // Escaped strings of a fast-read tape, each decoded when first read. A deque never
    // moves what it holds, so every view handed out stays valid while the document lives.
    std::deque<std::string> decoded_strings;
    std::vector<uint32_t> open_containers;
};

// What the parse may assume about its text.
enum class JsonParseMode : uint8_t {
    // Checks the text as UTF-8, then parses it with the fast reader.
    CheckUtf8,
    // The caller has already checked the text as UTF-8 (the run driver's line reader does
    // for every line), so the fast reader starts at once. Bytes that are not UTF-8 may then
    // be accepted inside strings: only promise what was checked.
    ValidUtf8,
    // The checking reader alone: the reference that the fast reader is tested against.
    CheckingReaderOnly,
};

class JsonDocument {
public:
    // Parses `text`: exactly one JSON value, with nothing but white space around it.
    // The document refers to `text`, which must outlive it. Running out of memory while
    // parsing is a failure like any other ("out of memory"), never a crash.
    explicit JsonDocument(std::string_view text, JsonParseMode mode = JsonParseMode::CheckUtf8);
    ~JsonDocument();

    // Values point into the document, so it stays where it was built.
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    bool ok() const { return parsed_; }
    // The reason of the last failure: the parse error, or the last failed read of a value.
    const std::string& error() const { return error_; }
    // The top-level value; only meaningful when ok().
    JsonValue root() const;

    std::string_view text() const { return text_; }
    const JsonToken& token(uint32_t index) const { return tape_[index]; }
    // The decoded text of a string token (or object key) of this document. An escaped
    // string the fast reader left as written is decoded on its first read, which writes to
    // the document: one thread reads a document at a time (each parses its own lines).
    std::string_view string_of(const JsonToken& token) const;

    // Records why a read failed; the last recorded failure is the one reported.
    void fail(std::string message) const { error_ = std::move(message); }

private:
    template <class Stream>
    friend class TapeBuilder;
    friend class FastScanner;

    // Parses text_ onto the tape; sets parsed_ or error_. Throws std::bad_alloc.
    void parse(JsonParseMode mode);

    std::string_view text_;
    std::unique_ptr<JsonScratch> scratch_;
    std::vector<JsonToken>& tape_;
    std::string& arena_;  // decoded text of escaped strings, checking reader only
    mutable std::string error_;
    bool parsed_ = false;
    // The fast reader built the tape: flagged strings are decoded when read.
    bool decoded_when_read_ = false;
};

}  // namespace velquin
