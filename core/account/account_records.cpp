/*
 * Folds the three reads into one AccountUsage, moving each decoded record and its JSON text into
 * the answer. The rate limits are always present, and token usage and account stay empty when
 * their read came back absent.
 */
#include "core/account/account_records.h"

namespace velquin {

AccountUsage assemble_account_usage(RawResult<RateLimitsResponse> rate_limits,
                                    std::optional<RawResult<AccountTokenUsage>> token_usage,
                                    std::optional<RawResult<AccountResponse>> account) {
    AccountUsage usage;
    usage.rate_limits = std::move(rate_limits.record.rate_limits);
    usage.rate_limits_by_limit_id = std::move(rate_limits.record.rate_limits_by_limit_id);
    usage.raw_rate_limits = std::move(rate_limits.raw);
    if (token_usage) {
        usage.token_usage = std::move(token_usage->record);
        usage.raw_token_usage = std::move(token_usage->raw);
    }
    if (account) {
        // An account/read result without an account still hands over its raw text below, so
        // raw_account can be set while account stays empty.
        if (account->record.account) {
            usage.account = std::move(account->record.account);
            usage.account->requires_openai_auth = account->record.requires_openai_auth;
        }
        usage.raw_account = std::move(account->raw);
    }
    return usage;
}

}  // namespace velquin
