#include "core/json/json_tape_builder.h"

namespace velquin {

JsonReader& reader_for(size_t text_size, std::optional<JsonReader>& own) {
    static JsonStackAllocator stack_allocator;  // stateless
    // Lines up to this size share the thread's reader.
    constexpr size_t kSharedReaderBytes = 1 << 20;
    if (text_size > kSharedReaderBytes) return own.emplace(&stack_allocator);
    thread_local JsonReader reader(&stack_allocator);
    return reader;
}

std::string json_error_at(std::string_view what, size_t offset) {
    return std::string(what) + " at column " + std::to_string(offset + 1);
}

const char* json_parse_error_text(rapidjson::ParseErrorCode code) {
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

bool has_encoded_surrogate(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED &&
            static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            return true;
        }
    }
    return false;
}

}  // namespace velquin
