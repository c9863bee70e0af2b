// Any bytes as a Codex line, and as an item on its own. A decoded event must keep the
// line byte for byte, read every text back (unescaping what was escaped), and survive a
// copy through its value form unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/events/codex_decoder.h"

namespace {

void check_event(const velquin::Event& event, std::string_view line) {
    using velquin::EventField;
    if (event.text(EventField::Raw).bytes != line) std::abort();
    for (int field = 0; field <= static_cast<int>(EventField::RunId); ++field) {
        (void)event.str(static_cast<EventField>(field));
    }
    const velquin::EventValue value = velquin::to_value(event);
    const char* standard = velquin::standard_event_type(value.payload);
    if (standard && value.type != standard) std::abort();
    if (velquin::to_value(*velquin::store_event(value)) != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    velquin::EventLog log("run-1-1");
    log.set_thread_id("thread");
    auto decoded = velquin::decode_codex_line(line, log);
    if (decoded) check_event(**decoded, line);
    auto item = velquin::parse_codex_item(line);
    if (item && item->raw != line) std::abort();
    return 0;
}
