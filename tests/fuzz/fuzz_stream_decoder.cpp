// Any bytes as a run of Claude (or Grok, by the first byte) stream lines sharing one
// decoder state, and as a tool-result content value.
#include <cstdint>
#include <string_view>

#include "core/events/stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    velquin::StreamDecoderState state;
    state.grok = (data[0] & 1) != 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    velquin::tool_result_text(std::optional<std::string_view>(input), state.grok);
    velquin::parse_exit_code_text(input);
    while (!input.empty()) {
        size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        (void)velquin::decode_stream_line(state, line, "run-1-1", "thread");
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    return 0;
}
