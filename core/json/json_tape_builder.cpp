/*
 * Supports build_tape by choosing the reader for a parse, shaping parse errors as column messages,
 * naming RapidJSON error codes and spotting lone surrogates in decoded strings. Small texts reuse
 * one reader per thread, while a large text gets a reader that is released with the caller's
 * optional. Error text from a code is combined with a byte offset by json_error_at.
 */
#include "core/json/json_tape_builder.h"

#include <cstring>

namespace velquin {

JsonReader& reader_for(size_t text_size, std::optional<JsonReader>& own) {
    static JsonStackAllocator stack_allocator;  // stateless
    // Lines up to this size share the thread's reader.
    constexpr size_t kSharedReaderBytes = 1 << 20;
    // Above 1 << 20 bytes (1048576), the reader lives in the caller's optional and is destroyed
    // when that optional goes out of scope, taking its grown stack with it.
    if (text_size > kSharedReaderBytes) return own.emplace(&stack_allocator);
    // Built on the first small parse of each thread and reused by every later one on that thread.
    thread_local JsonReader reader(&stack_allocator);
    return reader;
}

std::string json_error_at(std::string_view what, size_t offset) {
    // The offset is a 0-based byte offset, so offset 0 reads "at column 1"; columns count bytes,
    // not characters.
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
        // Any code not listed, termination among them, falls back to this generic text.
        default: return "syntax error";
    }
}

bool has_encoded_surrogate(std::string_view text) {
    // Every escaped string is checked, long command outputs among them: memchr finds the
    // rare lead byte ED many bytes at a time.
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    while (position < end) {
        const void* found = std::memchr(position, 0xED, static_cast<size_t>(end - position));
        if (found == nullptr) return false;
        const char* lead = static_cast<const char*>(found);
        // ED followed by A0..BF encodes U+D800..U+DFFF, while ED 80..9F is ordinary text up to
        // U+D7FF: ED 9F BF passes, ED A0 80 is refused. The bound check keeps lead[1] inside the
        // text.
        if (lead + 1 < end && static_cast<unsigned char>(lead[1]) >= 0xA0) return true;
        position = lead + 1;
    }
    return false;
}

}  // namespace velquin
