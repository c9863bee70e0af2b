/*
 * Routes each output line to the decoder for the run's agent kind: Codex lines go through the
 * stateless Codex decoder and yield exactly one event, while other agents go through the stream
 * decoder, whose state lives in this object across calls. One decoder must therefore see one run's
 * lines in order.
 */
#include "core/run/line_decoder.h"

#include "core/events/codex_decoder.h"

namespace velquin {

LineDecoder::LineDecoder(AgentKind agent) : agent_(agent) {
    // The stream decoder is told it is decoding Grok output only for Grok agents.
    stream_state_.grok = agent == AgentKind::Grok;
}

std::optional<std::string> LineDecoder::decode(const SharedText& line, const SharedText& run_id,
                                               const SharedText& thread_id,
                                               std::vector<Event>& out) {
    if (agent_ == AgentKind::Codex) {
        auto decoded = decode_codex_line(line, run_id, thread_id);
        if (auto* error = std::get_if<std::string>(&decoded)) return std::move(*error);
        out.push_back(std::move(std::get<Event>(decoded)));
        return std::nullopt;
    }
    auto decoded = decode_stream_line(stream_state_, line, run_id, thread_id);
    if (auto* error = std::get_if<std::string>(&decoded)) return std::move(*error);
    for (auto& event : std::get<std::vector<Event>>(decoded)) out.push_back(std::move(event));
    return std::nullopt;
}

}  // namespace velquin
