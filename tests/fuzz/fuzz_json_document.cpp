// Any bytes: the parse never misbehaves; the fast reader leaves exactly the document the
// checking reader does (outcome, error text, every token, every decoded string); and on
// success every value's raw text is itself one valid JSON value whose strings decode to
// the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.h"
#include "core/text/utf8.h"

namespace {

// An escaped string's decoded text lies where each reader keeps it (the in-place copy or
// the arena), so its offset is not compared; its text is, through the documents.
bool same_token(const velquin::JsonToken& a, const velquin::JsonToken& b) {
    return a.begin == b.begin && a.end == b.end && a.next == b.next &&
           (a.flag || a.text_begin == b.text_begin) && a.text_size == b.text_size &&
           a.type == b.type && a.flag == b.flag;
}

void expect_same_document(const velquin::JsonDocument& reference,
                          const velquin::JsonDocument& document) {
    if (reference.ok() != document.ok() || reference.error() != document.error()) std::abort();
    if (!reference.ok()) return;
    const uint32_t tokens = reference.token(0).next;
    if (document.token(0).next != tokens) std::abort();
    for (uint32_t index = 0; index < tokens; ++index) {
        const velquin::JsonToken& want = reference.token(index);
        const velquin::JsonToken& got = document.token(index);
        if (!same_token(want, got)) std::abort();
        if (want.type == velquin::JsonType::String &&
            reference.string_of(want) != document.string_of(got)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    velquin::JsonDocument reference(text, velquin::JsonParseMode::CheckingReaderOnly);
    velquin::JsonDocument document(text);
    expect_same_document(reference, document);
    // The caller's promise of UTF-8 is only made when it holds.
    if (velquin::is_valid_utf8(text)) {
        velquin::JsonDocument trusted(text, velquin::JsonParseMode::ValidUtf8);
        expect_same_document(reference, trusted);
    }
    if (!document.ok()) return 0;
    const uint32_t tokens = document.token(0).next;  // the root spans the whole tape
    for (uint32_t index = 0; index < tokens && index < 256; ++index) {
        velquin::JsonValue value(document, index);
        velquin::JsonDocument again(value.raw());
        if (!again.ok()) std::abort();
        if (value.type() != again.root().type()) std::abort();
        if (value.type() == velquin::JsonType::String &&
            document.string_of(document.token(index)) != again.string_of(again.token(0))) {
            std::abort();
        }
    }
    return 0;
}
