// The Codex account records built from the app server's three results, and the assembly
// of the AccountUsage answer. Plain values: they own their texts and hold no reference to
// the exchange that produced them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velquin {

struct AccountRateLimitWindow {
    double used_percent = 0.0;
    int64_t window_duration_mins = 0;
    int64_t resets_at = 0;
    bool operator==(const AccountRateLimitWindow&) const = default;
};

struct AccountCredits {
    bool has_credits = false;
    bool unlimited = false;
    std::optional<std::string> balance;
    bool operator==(const AccountCredits&) const = default;
};

// An individual spend or credit-control limit.
struct AccountSpendLimit {
    double limit = 0.0;
    double used = 0.0;
    double remaining_percent = 0.0;
    int64_t resets_at = 0;
    bool operator==(const AccountSpendLimit&) const = default;
};

struct AccountRateLimits {
    std::string limit_id;
    std::string limit_name;
    std::optional<AccountRateLimitWindow> primary;
    std::optional<AccountRateLimitWindow> secondary;
    std::optional<AccountCredits> credits;
    std::string plan_type;
    std::string rate_limit_reached_type;
    std::optional<AccountSpendLimit> individual_limit;
    bool operator==(const AccountRateLimits&) const = default;
};

// Result of "account/rateLimits/read".
struct RateLimitsResponse {
    AccountRateLimits rate_limits;
    std::unordered_map<std::string, AccountRateLimits> rate_limits_by_limit_id;
};

// Token counts are kept as the text the server sent (numbers become their digits), since
// they may exceed what a float or a signed 64-bit integer holds exactly.
struct AccountTokenUsageSummary {
    std::optional<std::string> lifetime_tokens;
    std::optional<std::string> peak_daily_tokens;
    std::optional<std::string> longest_running_turn_sec;
    std::optional<std::string> current_streak_days;
    std::optional<std::string> longest_streak_days;
    bool operator==(const AccountTokenUsageSummary&) const = default;
};

struct AccountTokenUsageDailyBucket {
    std::string start_date;
    std::string tokens;
    bool operator==(const AccountTokenUsageDailyBucket&) const = default;
};

// Result of "account/usage/read".
struct AccountTokenUsage {
    AccountTokenUsageSummary summary;
    std::vector<AccountTokenUsageDailyBucket> daily_usage_buckets;
    bool operator==(const AccountTokenUsage&) const = default;
};

struct AccountUsageAccount {
    std::string type;
    std::string email;
    std::string plan_type;
    bool requires_openai_auth = false;
    bool operator==(const AccountUsageAccount&) const = default;
};

// Result of "account/read".
struct AccountResponse {
    std::optional<AccountUsageAccount> account;
    bool requires_openai_auth = false;
};

// What get_account_usage answers.
struct AccountUsage {
    std::optional<AccountUsageAccount> account;
    std::optional<AccountTokenUsage> token_usage;
    AccountRateLimits rate_limits;
    std::unordered_map<std::string, AccountRateLimits> rate_limits_by_limit_id;
    std::string raw_rate_limits;
    std::optional<std::string> raw_token_usage;
    std::optional<std::string> raw_account;
};

// A decoded result together with the JSON text it came from.
template <class Record>
struct RawResult {
    Record record;
    std::string raw;
};

// Builds the answer; token usage and account are absent when their reads were answered
// with an RPC error. The account's own requires_openai_auth is replaced by the top-level
// flag of the account/read result, which is the one the server keeps current.
AccountUsage assemble_account_usage(RawResult<RateLimitsResponse> rate_limits,
                                    std::optional<RawResult<AccountTokenUsage>> token_usage,
                                    std::optional<RawResult<AccountResponse>> account);

}  // namespace velquin
