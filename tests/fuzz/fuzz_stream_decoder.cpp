// Any bytes as a run of Claude (or Grok, by the first byte) stream lines sharing one
// decoder state, and as a tool-result content value. Decoded events are stored as a run
// stores them and must read back as the values they were.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/events/event_log.h"
#include "core/events/stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    velquin::StreamDecoderState state;
    state.grok = (data[0] & 1) != 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    velquin::tool_result_text(std::optional<std::string_view>(input), state.grok);
    velquin::parse_exit_code_text(input);
    velquin::EventLog log("run-1-1");
    log.set_thread_id("thread");
    while (!input.empty()) {
        size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        auto decoded = velquin::decode_stream_line(state, line, "run-1-1", "thread");
        if (decoded) {
            auto stored = log.append_values(*decoded);
            for (size_t i = 0; i < stored.size(); ++i) {
                velquin::EventValue want = (*decoded)[i];
                if (auto* started = std::get_if<velquin::ThreadStarted>(&want.payload)) {
                    want.thread_id = started->thread_id;
                }
                if (velquin::to_value(stored[i]) != want) std::abort();
            }
        }
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    return 0;
}
