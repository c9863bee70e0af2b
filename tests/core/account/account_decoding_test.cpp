/*
 * Tests the account JSON decoders and assemble_account_usage. Rate limits are read leniently: each
 * member is accepted under its snake_case or camelCase name, numbers given as strings are
 * converted, and nulls or unusable numbers give defaults. Structural faults (wrong container
 * kinds, a null struct, a member under both names or twice) must fail with a message naming the
 * struct or key. Token counts are kept as text, and assembly combines the decoded parts with their
 * raw response texts.
 */
#include "core/account/account_decoding.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

// Wraps the given object under "rateLimits". On a failed decode it records a test failure with the
// decoder's message and returns empty limits, so later expectations compare against defaults
// instead of crashing.
AccountRateLimits decode_limits(const std::string& rate_limits_json) {
    auto decoded = decode_rate_limits_response(R"({"rateLimits":)" + rate_limits_json + "}");
    EXPECT_TRUE(decoded.ok()) << decoded.error();
    return decoded.ok() ? decoded->rate_limits : AccountRateLimits{};
}

TEST(RateLimitsDecoding, ReadsWindowsLeniently) {
    // Primary shows strings converted: "42.5" gives 42.5 and "1700000000" gives 1700000000.
    // Secondary shows lenient defaults: a null percent gives 0.0, and the float values 1.5 and
    // 1700000000.0 in integer fields both give 0.
    AccountRateLimits limits = decode_limits(
        R"({"primary":{"usedPercent":"42.5","windowDurationMins":300,"resetsAt":"1700000000"},)"
        R"("secondary":{"used_percent":null,"window_duration_mins":1.5,"resets_at":1700000000.0}})");
    EXPECT_EQ(limits.primary, (AccountRateLimitWindow{42.5, 300, 1700000000}));
    EXPECT_EQ(limits.secondary, (AccountRateLimitWindow{0.0, 0, 0}));
    // Members left out decode as empty strings, and absent credits as no value.
    EXPECT_EQ(limits.limit_id, "");
    EXPECT_EQ(limits.limit_name, "");
    EXPECT_EQ(limits.plan_type, "");
    EXPECT_EQ(limits.rate_limit_reached_type, "");
    EXPECT_FALSE(limits.credits.has_value());
}

TEST(RateLimitsDecoding, ReadsEveryMemberUnderBothNames) {
    const char* snake = R"({"limit_id":"a","limit_name":"b","plan_type":"pro","rate_limit_reached_type":"x",)"
                        R"("credits":{"has_credits":"true","unlimited":1,"balance":12},)"
                        R"("individual_limit":{"limit":"10","used":2.5,"remaining_percent":75,"resets_at":"+9"}})";
    const char* camel = R"({"limitId":"a","limitName":"b","planType":"pro","rateLimitReachedType":"x",)"
                        R"("credits":{"hasCredits":"true","unlimited":1,"balance":12},)"
                        R"("individualLimit":{"limit":"10","used":2.5,"remainingPercent":75,"resetsAt":"+9"}})";
    // The same expectations hold for both spellings, so neither naming is preferred.
    for (const char* json : {snake, camel}) {
        AccountRateLimits limits = decode_limits(json);
        EXPECT_EQ(limits.limit_id, "a");
        EXPECT_EQ(limits.limit_name, "b");
        EXPECT_EQ(limits.plan_type, "pro");
        EXPECT_EQ(limits.rate_limit_reached_type, "x");
        // The string "true" and the number 1 both count as true, and the numeric balance 12 is
        // kept as the text "12".
        EXPECT_EQ(limits.credits, (AccountCredits{true, true, "12"}));
        // "10" becomes 10.0 and the signed string "+9" becomes the reset time 9.
        EXPECT_EQ(limits.individual_limit, (AccountSpendLimit{10.0, 2.5, 75.0, 9}));
    }
}

TEST(RateLimitsDecoding, CreditsBalanceAndFlags) {
    // Only the exact lowercase "true" counts: "TRUE" gives false. A null balance gives no balance.
    EXPECT_EQ(decode_limits(R"({"credits":{"hasCredits":"TRUE","balance":null}})").credits,
              (AccountCredits{false, false, std::nullopt}));
    // An empty balance string is kept as "", unlike null.
    EXPECT_EQ(decode_limits(R"({"credits":{"hasCredits":1,"balance":""}})").credits,
              (AccountCredits{true, false, ""}));
    // A numeric balance keeps its text as written, so 12.0 stays "12.0" rather than "12".
    EXPECT_EQ(decode_limits(R"({"credits":{"balance":12.0}})").credits->balance, "12.0");
}

TEST(RateLimitsDecoding, EmptyAndNullContainers) {
    // Whitespace around the object is accepted, and an empty object gives default limits and an
    // empty map.
    auto empty = decode_rate_limits_response(" {} ");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->rate_limits, AccountRateLimits{});
    EXPECT_TRUE(empty->rate_limits_by_limit_id.empty());

    // A null map counts as empty. A "primary" key at the response's top level is not part of the
    // rate limits, so its array is ignored instead of failing.
    auto null_map = decode_rate_limits_response(R"({"rateLimitsByLimitId":null,"primary":[1]})");
    ASSERT_TRUE(null_map.ok());
    EXPECT_TRUE(null_map->rate_limits_by_limit_id.empty());

    // A key repeated inside the map is not a fault: the later "a" entry wins and the map holds two
    // entries.
    auto by_id = decode_rate_limits_response(
        R"({"rate_limits_by_limit_id":{"a":{"limitId":"a"},"b":{},"a":{"limitId":"a2"}}})");
    ASSERT_TRUE(by_id.ok()) << by_id.error();
    EXPECT_EQ(by_id->rate_limits_by_limit_id.size(), 2u);
    EXPECT_EQ(by_id->rate_limits_by_limit_id.at("a").limit_id, "a2");
}

struct FailureCase {
    const char* name;
    const char* json;
    // An empty part matches any message, since find("") returns 0.
    const char* message_part;  // expected inside the reader's message
};

TEST(AccountDecoding, StructuralFaultsFail) {
    // Null is refused where a struct is required ("rateLimits", a map entry) but accepted for a
    // whole map. A member given under both names, or one name given twice, fails with that key in
    // the message.
    const FailureCase rate_limit_cases[] = {
        {"not JSON", "{", ""},
        {"trailing text", "{} x", ""},
        {"not an object", "[]", "struct RateLimitsResponse"},
        {"null rate limits", R"({"rateLimits":null})", "struct AccountRateLimits"},
        {"null map entry", R"({"rateLimitsByLimitId":{"a":null}})", "struct AccountRateLimits"},
        {"map not an object", R"({"rateLimitsByLimitId":[]})", ""},
        {"primary not an object", R"({"rateLimits":{"primary":5}})", "struct AccountRateLimitWindow"},
        {"credits not an object", R"({"rateLimits":{"credits":"x"}})", "struct AccountCredits"},
        {"individual limit not an object", R"({"rateLimits":{"individualLimit":true}})", "struct AccountSpendLimit"},
        {"both names", R"({"rateLimits":{},"rate_limits":{}})", "rate_limits"},
        {"nested both names", R"({"rateLimits":{"planType":"a","plan_type":"b"}})", "plan_type"},
        {"same name twice", R"({"rateLimits":{"primary":null,"primary":null}})", "primary"},
    };
    for (const auto& c : rate_limit_cases) {
        auto decoded = decode_rate_limits_response(c.json);
        EXPECT_FALSE(decoded.ok()) << c.name;
        EXPECT_NE(decoded.error().find(c.message_part), std::string::npos) << c.name << ": " << decoded.error();
        // A non-empty message is required as well, since the empty parts above would match
        // anything.
        EXPECT_FALSE(decoded.error().empty()) << c.name;
    }
    // A null summary fails, although null buckets decode as empty further down.
    const FailureCase usage_cases[] = {
        {"null summary", R"({"summary":null})", "struct AccountTokenUsageSummary"},
        {"buckets not an array", R"({"dailyUsageBuckets":{}})", ""},
        {"null bucket", R"({"dailyUsageBuckets":[null]})", "struct AccountTokenUsageDailyBucket"},
        {"bucket not an object", R"({"daily_usage_buckets":[1]})", "struct AccountTokenUsageDailyBucket"},
    };
    for (const auto& c : usage_cases) {
        auto decoded = decode_account_token_usage(c.json);
        EXPECT_FALSE(decoded.ok()) << c.name;
        EXPECT_NE(decoded.error().find(c.message_part), std::string::npos) << c.name << ": " << decoded.error();
    }
    // The top-level auth flag is refused when given under both of its names.
    const FailureCase account_cases[] = {
        {"account not an object", R"({"account":"me"})", "struct AccountUsageAccount"},
        {"flag under both names", R"({"requiresOpenaiAuth":true,"requires_openai_auth":true})", "requires_openai_auth"},
    };
    for (const auto& c : account_cases) {
        auto decoded = decode_account_response(c.json);
        EXPECT_FALSE(decoded.ok()) << c.name;
        EXPECT_NE(decoded.error().find(c.message_part), std::string::npos) << c.name << ": " << decoded.error();
    }
}

// Counts come back as text: 123456789012 keeps every digit, "77" stays "77", 1.5 becomes "1.5",
// and both null and absent give no value. The unknown "other" member is ignored, and a bucket with
// no tokens gets "".
TEST(TokenUsageDecoding, KeepsCountsAsText) {
    auto decoded = decode_account_token_usage(
        R"({"summary":{"lifetimeTokens":123456789012,"peak_daily_tokens":"77","currentStreakDays":null,)"
        R"("longestRunningTurnSec":1.5,"other":{"x":[1]}},)"
        R"("dailyUsageBuckets":[{"startDate":"2024-01-01","tokens":42},{"start_date":"2024-01-02"}]})");
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const AccountTokenUsage& usage = *decoded;
    EXPECT_EQ(usage.summary.lifetime_tokens, "123456789012");
    EXPECT_EQ(usage.summary.peak_daily_tokens, "77");
    EXPECT_EQ(usage.summary.current_streak_days, std::nullopt);
    EXPECT_EQ(usage.summary.longest_running_turn_sec, "1.5");
    EXPECT_EQ(usage.summary.longest_streak_days, std::nullopt);
    const std::vector<AccountTokenUsageDailyBucket> buckets = {{"2024-01-01", "42"}, {"2024-01-02", ""}};
    EXPECT_EQ(usage.daily_usage_buckets, buckets);

    // Null buckets decode as an empty list, and an absent summary as the default summary.
    auto bare = decode_account_token_usage(R"({"dailyUsageBuckets":null})");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->summary, AccountTokenUsageSummary{});
    EXPECT_TRUE(bare->daily_usage_buckets.empty());
}

// The response's top-level flag (false) replaces the account's own true, and each raw text stays
// exactly as it was passed in.
TEST(AccountUsageAssembly, TopLevelAuthFlagWinsAndRawTextsFollowTheReads) {
    const std::string raw_account = R"({"account":{"type":"chatgpt","email":"a@b","planType":"plus","requiresOpenaiAuth":true},"requiresOpenaiAuth":false})";
    auto account = decode_account_response(raw_account);
    ASSERT_TRUE(account.ok()) << account.error();
    auto limits = decode_rate_limits_response("{}");
    // No token usage part is given, so neither the decoded token usage nor its raw text is set.
    auto usage = assemble_account_usage({*limits, "{}"}, std::nullopt,
                                        RawResult<AccountResponse>{*account, raw_account});
    ASSERT_TRUE(usage.account.has_value());
    EXPECT_EQ(*usage.account, (AccountUsageAccount{"chatgpt", "a@b", "plus", false}));
    EXPECT_EQ(usage.raw_account, raw_account);
    EXPECT_EQ(usage.raw_rate_limits, "{}");
    EXPECT_FALSE(usage.token_usage.has_value());
    EXPECT_FALSE(usage.raw_token_usage.has_value());

    // Missing top-level flag counts as false.
    auto no_flag = decode_account_response(R"({"account":{"requiresOpenaiAuth":true}})");
    // The account's own true is still not used when the top-level flag is missing.
    auto usage2 = assemble_account_usage({*limits, "{}"}, std::nullopt,
                                         RawResult<AccountResponse>{*no_flag, "x"});
    EXPECT_FALSE(usage2.account->requires_openai_auth);

    // A null account gives no account, but the raw text stays.
    auto null_account = decode_account_response(R"({"account":null,"requiresOpenaiAuth":true})");
    // A null account is accepted by the decoder and yields no account, while the raw text passed
    // in is kept.
    ASSERT_TRUE(null_account.ok());
    auto usage3 = assemble_account_usage({*limits, "{}"}, std::nullopt,
                                         RawResult<AccountResponse>{*null_account, "raw"});
    EXPECT_FALSE(usage3.account.has_value());
    EXPECT_EQ(usage3.raw_account, "raw");
}

}  // namespace
}  // namespace velquin
