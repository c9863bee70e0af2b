// Readers for the token accounting records shared by the decoders: a Usage object under
// the Codex snake_case keys, and maps of model name to ModelUsage under camelCase keys.
#pragma once

#include <string>
#include <unordered_map>

#include "core/events/event.h"
#include "core/json/json_value.h"

namespace velquin {

// Reads a Codex usage record. cache_write_input_tokens stands in for a missing
// cache_creation_input_tokens, and a missing total_tokens is input plus output.
bool read_usage(JsonValue value, Usage& usage);

// A later entry for the same model replaces the earlier one.
bool read_model_usage_map(JsonValue value, std::unordered_map<std::string, ModelUsage>& out);

// Token sums saturate instead of overflowing: counts come from the agent and may be huge.
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace velquin
