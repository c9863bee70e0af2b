#include "core/run/agent_decoder.h"

#include "core/events/codex_decoder.h"

namespace velquin {

AgentDecoder::AgentDecoder(AgentKind agent) : agent_(agent) {
    stream_state_.grok = agent == AgentKind::Grok;
}

Result<Done, std::string> AgentDecoder::decode(const SharedText& line, const SharedText& run_id,
                                               const SharedText& thread_id, std::vector<Event>& out) {
    if (agent_ == AgentKind::Codex) {
        auto decoded = decode_codex_line(line, run_id, thread_id);
        if (!decoded) return std::move(decoded).error();
        out.push_back(std::move(decoded).value());
        return Done{};
    }
    auto decoded = decode_stream_line(stream_state_, line, run_id, thread_id);
    if (!decoded) return std::move(decoded).error();
    for (auto& event : *decoded) out.push_back(std::move(event));
    return Done{};
}

}  // namespace velquin
