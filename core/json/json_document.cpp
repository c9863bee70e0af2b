#include "core/json/json_document.h"

#include <limits>
#include <new>
#include <optional>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "core/json/json_stack_allocator.h"
#include "core/json/json_value.h"

namespace velquin {
namespace {

// A bounded view of the text for RapidJSON. Copy optimisation is off so that the reader
// works on this very object and Tell() inside a handler is the exact byte position.
// Past the end Peek/Take yield '\0', which RapidJSON treats as the end of input; a '\0'
// byte inside the text is rejected by the grammar, and the final position check below
// tells the two apart.
class TextStream {
public:
    using Ch = char;

    explicit TextStream(std::string_view text)
        : begin_(text.data()), current_(text.data()), end_(text.data() + text.size()) {}

    Ch Peek() const { return current_ < end_ ? *current_ : '\0'; }
    Ch Take() { return current_ < end_ ? *current_++ : '\0'; }
    size_t Tell() const { return static_cast<size_t>(current_ - begin_); }

    // Write access is never used by a reading parse.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    const char* begin_;
    const char* current_;
    const char* end_;
};

}  // namespace
}  // namespace velquin

// Spelled out although it is RapidJSON's default for unknown streams: positions taken
// inside handlers depend on it.
template <>
struct rapidjson::StreamTraits<velquin::TextStream> {
    enum { copyOptimization = 0 };
};

namespace velquin {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string at_column(std::string_view what, size_t offset) {
    return std::string(what) + " at column " + std::to_string(offset + 1);
}

const char* parse_error_text(rapidjson::ParseErrorCode code) {
    using namespace rapidjson;
    switch (code) {
        case kParseErrorDocumentEmpty: return "expected a value";
        case kParseErrorDocumentRootNotSingular: return "trailing characters";
        case kParseErrorValueInvalid: return "expected a value";
        case kParseErrorObjectMissName: return "expected an object key";
        case kParseErrorObjectMissColon: return "expected `:`";
        case kParseErrorObjectMissCommaOrCurlyBracket: return "expected `,` or `}`";
        case kParseErrorArrayMissCommaOrSquareBracket: return "expected `,` or `]`";
        case kParseErrorStringUnicodeEscapeInvalidHex: return "invalid unicode escape";
        case kParseErrorStringUnicodeSurrogateInvalid: return "invalid unicode surrogate";
        case kParseErrorStringEscapeInvalid: return "invalid escape or control character in string";
        case kParseErrorStringMissQuotationMark: return "unterminated string";
        case kParseErrorStringInvalidEncoding: return "invalid utf-8 in string";
        case kParseErrorNumberTooBig: return "number out of range";
        case kParseErrorNumberMissFraction: return "invalid number";
        case kParseErrorNumberMissExponent: return "invalid number";
        default: return "syntax error";
    }
}

// An escape may encode a lone UTF-16 surrogate (\udc00 without a leading half); the
// parser writes it out as the three bytes ED B0..BF 80..BF, which are not UTF-8. Every
// decoded string must be valid UTF-8, so such text is refused.
bool has_encoded_surrogate(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED &&
            static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            return true;
        }
    }
    return false;
}

// Scratch buffers waiting for the next document of this thread. Buffers that grew large
// for an unusual line are let go rather than kept for the thread's lifetime.
constexpr size_t kKeptScratchBytes = 1 << 20;
thread_local std::vector<std::unique_ptr<JsonScratch>> spare_scratch;

std::unique_ptr<JsonScratch> take_scratch() {
    if (spare_scratch.empty()) return std::make_unique<JsonScratch>();
    auto scratch = std::move(spare_scratch.back());
    spare_scratch.pop_back();
    return scratch;
}

void give_back_scratch(std::unique_ptr<JsonScratch> scratch) {
    if (!scratch || scratch->tape.capacity() * sizeof(JsonToken) > kKeptScratchBytes ||
        scratch->arena.capacity() > kKeptScratchBytes || spare_scratch.size() >= 8) {
        return;
    }
    scratch->tape.clear();
    scratch->arena.clear();
    scratch->open_containers.clear();
    spare_scratch.push_back(std::move(scratch));
}

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>,
                                       JsonStackAllocator>;
JsonStackAllocator reader_stack_allocator;  // stateless

// A reader's internal stack, where it copies string values, keeps its largest capacity
// between parses. Ordinary lines share one reader per thread; a large line is parsed by a
// reader of its own, released with the parse, so that one huge value does not pin that
// much memory to a worker thread for the rest of the process.
Reader& thread_reader() {
    thread_local Reader reader(&reader_stack_allocator);
    return reader;
}

}  // namespace

// Receives RapidJSON's SAX events and appends one token per value or key.
class TapeBuilder {
public:
    TapeBuilder(JsonDocument& document, const TextStream& stream)
        : document_(document),
          stream_(stream),
          open_containers_(document.scratch_->open_containers) {}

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
        while (position < text.size() &&
               (is_white_space(text[position]) || text[position] == ',' || text[position] == ':')) {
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
            refusal_ = at_column("invalid unicode surrogate", token.begin);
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
    const TextStream& stream_;
    size_t previous_end_ = 0;
    std::vector<uint32_t>& open_containers_;
    std::string refusal_;
};

JsonDocument::JsonDocument(std::string_view text)
    : text_(text), scratch_(take_scratch()), tape_(scratch_->tape), arena_(scratch_->arena) {
    // Offsets on the tape are 32-bit, as are RapidJSON's string lengths.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) {
        error_ = "document too large";
        return;
    }
    // A huge line may not fit in what memory is left: the tape, the arena and the
    // parse stack all grow with it. That is this document's failure, reported like a
    // parse error, not the process's. The message fits std::string's inline buffer, so
    // reporting it allocates nothing.
    try {
        parse();
    } catch (const std::bad_alloc&) {
        error_ = "out of memory";
    }
}

void JsonDocument::parse() {
    std::string_view text = text_;
    // Agent lines are mostly strings; one token per ~16 bytes avoids most regrowth.
    tape_.reserve(text.size() / 16 + 8);

    constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseStopWhenDoneFlag |
                                // Iterative parsing keeps deep nesting off the call stack.
                                rapidjson::kParseIterativeFlag;
    TextStream stream(text);
    TapeBuilder builder(*this, stream);
    std::optional<Reader> large_line_reader;
    Reader& reader = text.size() <= kKeptScratchBytes
                         ? thread_reader()
                         : large_line_reader.emplace(&reader_stack_allocator);
    rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (result.IsError()) {
        error_ = !builder.refusal().empty()
                     ? builder.refusal()
                     : at_column(parse_error_text(result.Code()), result.Offset());
        return;
    }
    size_t position = stream.Tell();
    while (position < text.size() && is_white_space(text[position])) ++position;
    if (position != text.size()) {
        error_ = at_column("trailing characters", position);
        return;
    }
    parsed_ = true;
}

JsonDocument::~JsonDocument() { give_back_scratch(std::move(scratch_)); }

JsonValue JsonDocument::root() const { return JsonValue(*this, 0); }

std::string_view JsonDocument::string_of(const JsonToken& token) const {
    const char* base = token.flag ? arena_.data() : text_.data();
    return std::string_view(base + token.text_begin, token.text_size);
}

}  // namespace velquin
