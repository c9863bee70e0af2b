/*
 * Routes each output line to the decoder for the run's agent: codex lines through
 * decode_codex_line, Claude and Grok lines through the shared stream decoder, whose state lives in
 * this object across lines.
 */
#include "core/run/agent_decoder.h"

#include "core/events/codex_decoder.h"

namespace velquin {

AgentDecoder::AgentDecoder(AgentKind agent) : agent_(agent) {
    stream_state_.grok = agent == AgentKind::Grok;
}

Result<RecordRange, std::string> AgentDecoder::decode(std::string_view line,
                                                                  EventLog& log, JsonParseMode mode) {
    if (agent_ == AgentKind::Codex) {
        auto decoded = decode_codex_line(line, log, mode);
        if (!decoded) return std::move(decoded).error();
        // decode_codex_line has already stored the event in the log, so the range covers exactly
        // that one record.
        return RecordRange(*decoded, 1);
    }
    // Events that name no thread get the run's when the log stores them.
    const SharedText shared_line(line);
    auto decoded = decode_stream_line(stream_state_, shared_line, SharedText(), SharedText(), mode);
    if (!decoded) return std::move(decoded).error();
    return log.append_values(*decoded);
}

}  // namespace velquin
