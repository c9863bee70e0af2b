#include "core/json/json_document.h"

#include <limits>
#include <new>

#include "core/json/json_checking_parse.h"
#include "core/json/json_fast_parse.h"
#include "core/json/json_unescape.h"
#include "core/json/json_value.h"

namespace velquin {
namespace {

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

void clear_scratch(JsonScratch& scratch) {
    scratch.tape.clear();
    scratch.arena.clear();
    scratch.decoded_strings.clear();
    scratch.open_containers.clear();
}

void give_back_scratch(std::unique_ptr<JsonScratch> scratch) {
    if (!scratch || scratch->tape.capacity() * sizeof(JsonToken) > kKeptScratchBytes ||
        scratch->arena.capacity() > kKeptScratchBytes || spare_scratch.size() >= 8) {
        return;
    }
    clear_scratch(*scratch);
    spare_scratch.push_back(std::move(scratch));
}

}  // namespace

JsonDocument::JsonDocument(std::string_view text, JsonParseMode mode)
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
        parse(mode);
    } catch (const std::bad_alloc&) {
        error_ = "out of memory";
    }
}

void JsonDocument::parse(JsonParseMode mode) {
    // Agent lines are mostly strings; one token per ~16 bytes avoids most regrowth.
    tape_.reserve(text_.size() / 16 + 8);
    if (mode != JsonParseMode::CheckingReaderOnly &&
        parse_fast(*this, mode == JsonParseMode::ValidUtf8)) {
        parsed_ = true;
        decoded_when_read_ = true;
        return;
    }
    // Refused or not the fast reader's to read: the checking reader decides and says why.
    clear_scratch(*scratch_);
    error_ = parse_checking(*this);
    parsed_ = error_.empty();
}

JsonDocument::~JsonDocument() { give_back_scratch(std::move(scratch_)); }

JsonValue JsonDocument::root() const { return JsonValue(*this, 0); }

std::string_view JsonDocument::string_of(const JsonToken& token) const {
    if (!token.flag) return text_.substr(token.text_begin, token.text_size);
    if (!decoded_when_read_) return std::string_view(arena_.data() + token.text_begin, token.text_size);
    std::deque<std::string>& decoded = scratch_->decoded_strings;
    if (!token.decoded) {
        // The tape is the document's own: a const read may still fill in its decoding.
        JsonToken& own = tape_[static_cast<size_t>(&token - tape_.data())];
        std::string& text = decoded.emplace_back();
        append_json_unescaped(text_.substr(own.begin + 1, own.end - own.begin - 2), text);
        own.text_begin = static_cast<uint32_t>(decoded.size() - 1);
        own.decoded = true;
    }
    return decoded[token.text_begin];
}

}  // namespace velquin
