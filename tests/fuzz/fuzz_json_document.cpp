// Any bytes: the parse never misbehaves, and on success every value's raw text is itself
// one valid JSON value whose strings decode to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    velquin::JsonDocument document(text);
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
