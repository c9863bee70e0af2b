/*
 * Reads token-accounting records into Usage and ModelUsage; each reader maps a key table onto
 * fields through a switch on enum ids. read_usage notes which optional keys appeared during the
 * read. Only afterwards, and only on success, does it fill the counts that the record left out.
 * The nested model_usage object goes through read_model_usage_map, which stream_wire also uses.
 * saturating_add keeps the derived total from overflowing.
 */
#include "core/events/usage_reader.h"

#include <limits>
#include <optional>

namespace velquin {
namespace {

// Fields whose keys are absent keep the ModelUsage defaults; the switch's default is kMaxOutput.
bool read_model_usage(JsonValue value, ModelUsage& usage) {
    enum : uint8_t {
        kInput, kOutput, kCacheRead, kCacheCreation, kWebSearch, kCost, kContextWindow, kMaxOutput
    };
    static constexpr JsonKey kKeys[] = {
        {"inputTokens", kInput},
        {"outputTokens", kOutput},
        {"cacheReadInputTokens", kCacheRead},
        {"cacheCreationInputTokens", kCacheCreation},
        {"webSearchRequests", kWebSearch},
        {"costUSD", kCost},
        {"contextWindow", kContextWindow},
        {"maxOutputTokens", kMaxOutput},
    };
    return value.read_record("ModelUsage", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kInput: return v.read_int64(usage.input_tokens);
            case kOutput: return v.read_int64(usage.output_tokens);
            case kCacheRead: return v.read_int64(usage.cache_read_input_tokens);
            case kCacheCreation: return v.read_int64(usage.cache_creation_input_tokens);
            case kWebSearch: return v.read_int64(usage.web_search_requests);
            case kCost: return v.read_number(usage.cost_usd);
            case kContextWindow: return v.read_int64(usage.context_window);
            default: return v.read_int64(usage.max_output_tokens);
        }
    });
}

// Codex builds differ in what their usage records carry: some name the cache-creation
// count cache_write_input_tokens, and some leave total_tokens out. A count the line gives
// always stands; a missing total is input plus output (cached input is part of the input,
// reasoning part of the output).
void fill_missing_counts(Usage& usage, bool has_cache_creation, bool has_total,
                         std::optional<int64_t> cache_write) {
    // A present cache_creation count wins over cache_write, even when it is 0.
    if (!has_cache_creation && cache_write) usage.cache_creation_input_tokens = *cache_write;
    if (!has_total) usage.total_tokens = saturating_add(usage.input_tokens, usage.output_tokens);
}

}  // namespace

bool read_model_usage_map(JsonValue value, std::unordered_map<std::string, ModelUsage>& out) {
    // Each key is a model name; a failed entry fails the map, and entries inserted before it stay
    // in out.
    return value.read_map([&](std::string_view model, JsonValue entry) {
        ModelUsage usage;
        if (!read_model_usage(entry, usage)) return false;
        out.insert_or_assign(std::string(model), usage);
        return true;
    });
}

// Writes straight into the caller's usage, so fields whose keys are absent keep what they held.
bool read_usage(JsonValue value, Usage& usage) {
    enum : uint8_t {
        kInput, kCached, kCacheCreation, kCacheWrite, kOutput, kReasoning, kTotal, kCost, kModels
    };
    static constexpr JsonKey kKeys[] = {
        {"input_tokens", kInput},
        {"cached_input_tokens", kCached},
        {"cache_creation_input_tokens", kCacheCreation},
        {"cache_write_input_tokens", kCacheWrite},
        {"output_tokens", kOutput},
        {"reasoning_output_tokens", kReasoning},
        {"total_tokens", kTotal},
        {"total_cost_usd", kCost},
        {"model_usage", kModels},
    };
    bool has_cache_creation = false;
    bool has_total = false;
    std::optional<int64_t> cache_write;
    const bool ok = value.read_record("Usage", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kInput: return v.read_int64(usage.input_tokens);
            case kCached: return v.read_int64(usage.cached_input_tokens);
            case kCacheCreation:
                // Set on presence, not on value, so this key blocks the cache_write fallback
                // whatever it holds.
                has_cache_creation = true;
                return v.read_int64(usage.cache_creation_input_tokens);
            // Held aside, because it only fills cache_creation_input_tokens when that key is
            // missing.
            case kCacheWrite: return v.read_int64(cache_write.emplace());
            case kOutput: return v.read_int64(usage.output_tokens);
            case kReasoning: return v.read_int64(usage.reasoning_output_tokens);
            case kTotal:
                has_total = true;
                return v.read_int64(usage.total_tokens);
            case kCost: return v.read_number(usage.total_cost_usd);
            default: return read_model_usage_map(v, usage.model_usage);
        }
    });
    // On failure nothing is filled in, and usage may hold a partial read.
    if (!ok) return false;
    // Example: input 10, output 5 and cache_write 3, with no creation or total, give creation 3
    // and total 15; cached and reasoning counts are not added.
    fill_missing_counts(usage, has_cache_creation, has_total, cache_write);
    return true;
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    // On overflow both operands share a sign, so b's sign picks the bound: max plus 1 stays max.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace velquin
