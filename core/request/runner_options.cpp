/*
 * Turns the optional Runner inputs into RunnerOptions, keeping each default where an input is
 * absent and failing only when the agent text is unknown. The agent is settled first because the
 * default executable depends on it.
 */
#include "core/request/runner_options.h"

namespace velquin {

const char* default_executable(AgentKind agent) { return agent_kind_text(agent); }

Result<RunnerOptions> make_runner_options(const RunnerOptionsInput& input) {
    RunnerOptions options;
    if (input.agent) {
        auto agent = parse_agent_kind(*input.agent);
        if (!agent) return std::move(agent).error();
        options.agent = agent.value();
    }
    // An executable given as an empty string counts as not given and falls back to the agent's
    // name.
    options.executable = is_given(input.executable) ? *input.executable
                                                    : default_executable(options.agent);
    if (input.env) options.env = *input.env;
    // Zero for the event buffer or the scan limit keeps the default, while a zero stderr_limit is
    // taken as given.
    if (input.event_buffer && *input.event_buffer != 0) options.event_buffer = *input.event_buffer;
    if (input.stderr_limit) options.stderr_limit = *input.stderr_limit;
    if (input.scan_max_bytes && *input.scan_max_bytes != 0) {
        options.scan_max_bytes = *input.scan_max_bytes;
    }
    // A failed parse leaves the default and its error is dropped.
    if (input.default_sandbox) {
        auto mode = parse_sandbox_mode(*input.default_sandbox);
        if (mode) options.default_sandbox = mode.value();
    }
    if (input.default_approval) {
        auto policy = parse_approval_policy(*input.default_approval);
        if (policy) options.default_approval = policy.value();
    }
    return options;
}

}  // namespace velquin
