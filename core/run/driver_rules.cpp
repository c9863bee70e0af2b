/*
 * Maps an agent kind to its error kind, turns a line reader's non-line result into the decode
 * error's text, and recognizes a stdout read the supervisor cut off.
 */
#include "core/run/driver_rules.h"

#include <asio/error.hpp>

#include "core/errors/os_error.h"

namespace velquin {

ErrorKind agent_error_kind(AgentKind agent) {
    switch (agent) {
        case AgentKind::Codex: return ErrorKind::Codex;
        case AgentKind::Claude: return ErrorKind::Claude;
        case AgentKind::Grok: return ErrorKind::Grok;
    }
    // Reached only for a value outside the three listed kinds, which then falls back to the Codex
    // kind.
    return ErrorKind::Codex;
}

std::string line_failure_text(const LineResult& result) {
    switch (result.kind) {
        case LineResult::Kind::TooLong: return "max line length exceeded";
        case LineResult::Kind::InvalidUtf8: return "Unable to decode input as UTF8";
        case LineResult::Kind::ReadError: return os_error_text(result.read_error);
        case LineResult::Kind::Line:
        case LineResult::Kind::End: break;
    }
    return {};
}

bool output_was_cut(const LineResult& result, const SupervisedChild& child) {
    // An aborted read counts as the output's end only when the child also reports its output was
    // cut; any other aborted read stays a read error.
    return result.kind == LineResult::Kind::ReadError &&
           result.read_error == asio::error::operation_aborted && child.output_cut();
}

}  // namespace velquin
