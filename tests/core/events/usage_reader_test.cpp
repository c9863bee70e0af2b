// read_usage: the Codex usage record, and the counts it fills in when a Codex build
// leaves them out.
#include "core/events/usage_reader.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace velquin {
namespace {

// Bounds for the saturation cases. Input 9223372036854775807 plus output 1 would overflow, so the
// expected total stops at kMax; likewise -9223372036854775808 plus -1 stops at kMin.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Expected counts for one case. Fields a case's designated initializer leaves out stay 0, so the
// empty record `{}` expects all zeros.
struct Counts {
    int64_t input = 0;
    int64_t cached = 0;
    int64_t cache_creation = 0;
    int64_t output = 0;
    int64_t reasoning = 0;
    int64_t total = 0;
};

// Builds the Usage that EXPECT_EQ compares against, so every field of the result is checked, not
// just the ones a case names.
Usage usage_of(const Counts& counts) {
    Usage usage;
    usage.input_tokens = counts.input;
    usage.cached_input_tokens = counts.cached;
    usage.cache_creation_input_tokens = counts.cache_creation;
    usage.output_tokens = counts.output;
    usage.reasoning_output_tokens = counts.reasoning;
    usage.total_tokens = counts.total;
    return usage;
}

struct Case {
    const char* name;
    std::string record;
    Counts expected;
};

// Each case parses one record and compares every count. A total the record leaves out becomes
// input plus output, with cached and reasoning counts never added: 10 + 5 gives 15. A given total
// stands even when it is 0, so the fill-in depends on the key being absent, not on the value being
// zero. When both cache keys appear, cache_creation_input_tokens wins in either order, even with
// the value 0.
TEST(ReadUsage, FillsInCountsTheRecordLeavesOut) {
    const Case cases[] = {
        {"everything given stands", R"({"input_tokens":10,"cached_input_tokens":4,)"
                                    R"("cache_creation_input_tokens":3,"output_tokens":5,"total_tokens":99})",
         {.input = 10, .cached = 4, .cache_creation = 3, .output = 5, .total = 99}},
        {"missing total is input plus output",
         R"({"input_tokens":10,"cached_input_tokens":4,"output_tokens":5,"reasoning_output_tokens":2})",
         {.input = 10, .cached = 4, .output = 5, .reasoning = 2, .total = 15}},
        {"a given total of zero stands", R"({"input_tokens":10,"output_tokens":5,"total_tokens":0})",
         {.input = 10, .output = 5, .total = 0}},
        {"empty record", "{}", {}},
        {"missing total saturates upwards", R"({"input_tokens":9223372036854775807,"output_tokens":1})",
         {.input = kMax, .output = 1, .total = kMax}},
        {"missing total saturates downwards",
         R"({"input_tokens":-9223372036854775808,"output_tokens":-1})",
         {.input = kMin, .output = -1, .total = kMin}},
        {"cache write stands in for cache creation",
         R"({"cache_write_input_tokens":7,"total_tokens":1})", {.cache_creation = 7, .total = 1}},
        {"cache creation wins over cache write, before it",
         R"({"cache_creation_input_tokens":3,"cache_write_input_tokens":7})", {.cache_creation = 3}},
        {"cache creation wins over cache write, after it",
         R"({"cache_write_input_tokens":7,"cache_creation_input_tokens":3})", {.cache_creation = 3}},
        {"a given cache creation of zero wins",
         R"({"cache_creation_input_tokens":0,"cache_write_input_tokens":7})", {}},
    };
    // Each case gets a fresh Usage, so no count carries over from the previous record.
    for (const Case& c : cases) {
        Usage usage;
        auto error = read_json(c.record, [&](JsonValue root) { return read_usage(root, usage); });
        // The streamed `*error` is evaluated only when the assertion fails, that is only when
        // error holds a message; the ASSERT ends the test at the first case that fails to read.
        ASSERT_EQ(error, std::nullopt) << c.name << ": " << *error;
        EXPECT_EQ(usage, usage_of(c.expected)) << c.name;
    }
}

// The alternate cache key gets the same type, range and duplicate checks as the other counts. The
// errors match the wording read_json gives elsewhere for int64 fields.
TEST(ReadUsage, CacheWriteIsReadAsStrictlyAsTheOtherCounts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"cache_write_input_tokens":1.5})",
         "invalid type: floating point, expected a signed 64-bit integer"},
        {R"({"cache_write_input_tokens":null})", "invalid type: null, expected a signed 64-bit integer"},
        {R"({"cache_write_input_tokens":1,"cache_write_input_tokens":2})",
         "duplicate field `cache_write_input_tokens`"},
    };
    for (const auto& [record, message] : cases) {
        Usage usage;
        // The whole read must fail with exactly the listed message; nothing about the partly
        // filled usage is checked.
        auto error = read_json(record, [&](JsonValue root) { return read_usage(root, usage); });
        EXPECT_EQ(error, std::optional<std::string>(message)) << record;
    }
}

}  // namespace
}  // namespace velquin
