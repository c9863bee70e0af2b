// TapeBuilder: the SAX handler that lays a JsonDocument's tape, and build_tape, which runs
// RapidJSON's reader over one stream with it: the checking reader of a document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "core/json/json_document.h"
#include "core/json/json_stack_allocator.h"

namespace velquin {

using JsonReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>,
                                           JsonStackAllocator>;

// The reader for a text of `text_size` bytes: the thread's own, or for a large text one
// put in `own`, released with it. A reader's internal stack keeps its largest capacity
// between parses, so one huge value must not pin that much memory to a worker thread.
JsonReader& reader_for(size_t text_size, std::optional<JsonReader>& own);

// "<what> at column <offset + 1>", the shape of every parse error.
std::string json_error_at(std::string_view what, size_t offset);

// The error text of a RapidJSON parse error code.
const char* json_parse_error_text(rapidjson::ParseErrorCode code);

// True when decoded string text holds an encoded lone UTF-16 surrogate. An escape may
// encode one (\udc00 without a leading half); the parser writes it out as the three
// bytes ED A0..BF 80..BF, which are not UTF-8, and every decoded string must be UTF-8.
bool has_encoded_surrogate(std::string_view text);

inline bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Receives RapidJSON's SAX events and appends one token per value or key. Positions come
// from the stream's Tell(), so the stream must not be copied by the reader (its
// StreamTraits say copyOptimization = 0) and must count from the text's first byte.
template <class Stream>
class TapeBuilder {
public:
    TapeBuilder(JsonDocument& document, Stream& stream)
        : document_(document), stream_(stream), open_containers_(document.scratch_->open_containers) {}

    bool Null() { return push_scalar(JsonType::Null, false); }
    bool Bool(bool value) { return push_scalar(JsonType::Bool, value); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) {
        return push_scalar(JsonType::Number, false);
    }
    // Numbers always arrive as RawNumber; these exist only to complete the handler.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

    bool String(const char* text, rapidjson::SizeType size, bool) { return push_string(text, size); }
    bool Key(const char* text, rapidjson::SizeType size, bool) { return push_string(text, size); }

    bool StartObject() { return open(JsonType::Object); }
    bool StartArray() { return open(JsonType::Array); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    // Set when a handler refused the input; the parse then ends with kParseErrorTermination.
    const std::string& refusal() const { return refusal_; }

private:
    // Where the token just reported starts: after the previous token, skipping the
    // white space and the `,` / `:` separators the parser has already checked.
    uint32_t token_begin() const {
        std::string_view text = document_.text_;
        size_t position = previous_end_;
        while (position < text.size() && (is_json_white_space(text[position]) ||
                                           text[position] == ',' || text[position] == ':')) {
            ++position;
        }
        return static_cast<uint32_t>(position);
    }

    // A scalar or key is reported once the stream has moved past it.
    JsonToken& push(JsonType type) {
        JsonToken& token = document_.tape_.emplace_back();
        token.type = type;
        token.begin = token_begin();
        token.end = static_cast<uint32_t>(stream_.Tell());
        token.next = static_cast<uint32_t>(document_.tape_.size());
        previous_end_ = token.end;
        return token;
    }

    bool push_scalar(JsonType type, bool flag) {
        push(type).flag = flag;
        return true;
    }

    // `decoded` lives in the reader's stack only until the next event, so it is copied to
    // the arena.
    bool push_string(const char* decoded, rapidjson::SizeType size) {
        JsonToken& token = push(JsonType::String);
        token.text_size = size;
        if (token.end - token.begin - 2 == size) {
            // No escapes: the decoded text is the input between the quotes.
            token.text_begin = token.begin + 1;
            return true;
        }
        std::string_view text(decoded, size);
        if (has_encoded_surrogate(text)) {
            refusal_ = json_error_at("invalid unicode surrogate", token.begin);
            return false;
        }
        token.flag = true;
        token.text_begin = static_cast<uint32_t>(document_.arena_.size());
        document_.arena_.append(text);
        return true;
    }

    // RapidJSON reports a bracket before taking it: the stream is on the bracket itself.
    bool open(JsonType type) {
        open_containers_.push_back(static_cast<uint32_t>(document_.tape_.size()));
        JsonToken& container = document_.tape_.emplace_back();
        container.type = type;
        container.begin = static_cast<uint32_t>(stream_.Tell());
        previous_end_ = container.begin + 1;
        return true;
    }

    bool close() {
        JsonToken& container = document_.tape_[open_containers_.back()];
        open_containers_.pop_back();
        container.end = static_cast<uint32_t>(stream_.Tell()) + 1;
        container.next = static_cast<uint32_t>(document_.tape_.size());
        previous_end_ = container.end;
        return true;
    }

    JsonDocument& document_;
    Stream& stream_;
    size_t previous_end_ = 0;
    std::vector<uint32_t>& open_containers_;
    std::string refusal_;
};

// Parses the document's text from `stream` (on its first byte) onto the document's tape
// with RapidJSON flags `kReaderFlags` added to the ones every parse uses. Returns "" when
// the text is exactly one value with nothing but white space after it, else the error.
// Throws std::bad_alloc.
template <unsigned kReaderFlags, class Stream>
std::string build_tape(JsonDocument& document, Stream& stream) {
    constexpr unsigned kFlags = kReaderFlags | rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseStopWhenDoneFlag |
                                // Iterative parsing keeps deep nesting off the call stack.
                                rapidjson::kParseIterativeFlag;
    std::string_view text = document.text();
    TapeBuilder<Stream> builder(document, stream);
    std::optional<JsonReader> own_reader;
    rapidjson::ParseResult result = reader_for(text.size(), own_reader).template Parse<kFlags>(stream, builder);
    if (result.IsError()) {
        return !builder.refusal().empty()
                   ? builder.refusal()
                   : json_error_at(json_parse_error_text(result.Code()), result.Offset());
    }
    // Stopping when done leaves the rest of the text to us. A '\0' byte ends the input for
    // RapidJSON, so one after the value is caught here too.
    size_t position = stream.Tell();
    while (position < text.size() && is_json_white_space(text[position])) ++position;
    if (position != text.size()) return json_error_at("trailing characters", position);
    return {};
}

}  // namespace velquin
