#include "core/json/json_insitu_parse.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <rapidjson/stream.h>

#include "core/text/utf8.h"

// RapidJSON copies an in-place stream into a local inside ParseString and ParseNumber and
// writes it back afterwards, so during a String or RawNumber event the stream the handler
// holds still points at the value's start. TapeBuilder takes every end position from the
// stream inside the handler, so the reader must work on the stream itself. Only this file
// reads with an in-place stream.
template <>
struct rapidjson::StreamTraits<rapidjson::InsituStringStream> {
    enum { copyOptimization = 0 };
};

#include "core/json/json_tape_builder.h"

namespace velquin {
namespace {

// RapidJSON's SIMD scans load whole aligned 16-byte blocks, past the terminating NUL up
// to the end of its block, so the copy carries that many NUL bytes after the text.
constexpr size_t kNulPadding = 16;

// Fills `copy` with the text and the NUL padding, for RapidJSON to parse in place.
// Offsets in it are offsets in the original, as the tape needs. The buffer only grows:
// a recycled one keeps its size from earlier lines.
char* fill_copy(std::vector<char>& copy, std::string_view text) {
    const size_t needed = text.size() + kNulPadding;
    // A std::vector's storage is aligned for any scalar (16 bytes on x86-64), so the
    // aligned blocks the SIMD scans read stay inside it.
    if (copy.size() < needed) copy.resize(needed);
    // An empty view may have no data pointer at all, which memcpy must not be given.
    if (!text.empty()) std::memcpy(copy.data(), text.data(), text.size());
    std::memset(copy.data() + text.size(), 0, kNulPadding);
    return copy.data();
}

bool is_string_scan_blind_spot(unsigned char byte) { return byte >= 0x1A && byte <= 0x1F; }

// RapidJSON 1.1.0's SIMD string scan tests `max(byte, 0x19) == 0x19`, so it stops at
// control bytes up to 0x19 only and a raw 0x1A..0x1F inside a string is accepted. No valid
// JSON text holds such a byte anywhere (between tokens only space, tab, LF and CR may
// stand), so a text with one is left to the checking reader, which reports it.
bool has_string_scan_blind_spot(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        // Non-zero exactly when some byte of the word is below 0x20.
        if (((word - kOnes * 0x20) & ~word & kHighBits) == 0) continue;
        for (size_t j = i; j < i + 8; ++j) {
            if (is_string_scan_blind_spot(bytes[j])) return true;
        }
    }
    for (; i < size; ++i) {
        if (is_string_scan_blind_spot(bytes[i])) return true;
    }
    return false;
}

}  // namespace

bool parse_in_place(JsonDocument& document, std::vector<char>& copy, bool text_is_utf8) {
    std::string_view text = document.text();
    if (!text_is_utf8 && !is_valid_utf8(text)) return false;
    if (has_string_scan_blind_spot(text)) return false;
    rapidjson::InsituStringStream stream(fill_copy(copy, text));
    return build_tape<rapidjson::kParseInsituFlag>(document, stream).empty();
}

}  // namespace velquin
