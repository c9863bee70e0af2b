// Any bytes as a Codex line, and as an item on its own.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/events/codex_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto decoded = velquin::decode_codex_line(line, "run-1-1", "thread");
    if (decoded) {
        if (decoded->raw != line) std::abort();
        const char* standard = velquin::standard_event_type(decoded->payload);
        if (standard && decoded->type != standard) std::abort();
    }
    auto item = velquin::parse_codex_item(line);
    if (item && item->raw != line) std::abort();
    return 0;
}
