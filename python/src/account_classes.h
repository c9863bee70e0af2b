// The Python-side holders of the account-usage answers. Like the run value classes, each
// holds its core record by shared pointer; a nested one points into its parent's record.
// Shared between the account bindings and the value state (repr, equality, pickling).
#pragma once

#include <memory>
#include <optional>

#include "core/account/account_records.h"
#include "core/account/claude_usage_report.h"
#include "core/errors/run_error.h"

namespace velquin::python {

struct PyAccountUsage {
    using Core = AccountUsage;
    std::shared_ptr<const AccountUsage> usage;
};
struct PyAccountUsageAccount {
    using Core = AccountUsageAccount;
    std::shared_ptr<const AccountUsageAccount> account;
};
struct PyAccountRateLimits {
    using Core = AccountRateLimits;
    std::shared_ptr<const AccountRateLimits> limits;
};
struct PyAccountRateLimitWindow {
    using Core = AccountRateLimitWindow;
    std::shared_ptr<const AccountRateLimitWindow> window;
};
struct PyAccountCredits {
    using Core = AccountCredits;
    std::shared_ptr<const AccountCredits> credits;
};
struct PyAccountSpendLimit {
    using Core = AccountSpendLimit;
    std::shared_ptr<const AccountSpendLimit> limit;
};
struct PyAccountTokenUsage {
    using Core = AccountTokenUsage;
    std::shared_ptr<const AccountTokenUsage> usage;
};
struct PyAccountTokenUsageSummary {
    using Core = AccountTokenUsageSummary;
    std::shared_ptr<const AccountTokenUsageSummary> summary;
};
struct PyAccountTokenUsageDailyBucket {
    using Core = AccountTokenUsageDailyBucket;
    std::shared_ptr<const AccountTokenUsageDailyBucket> bucket;
};
struct PyAccountUsageOutcome {
    std::shared_ptr<const AccountUsage> result;  // null on failure
    std::optional<RunError> error;
};
struct PyClaudeAccountUsage {
    using Core = ClaudeAccountUsage;
    std::shared_ptr<const ClaudeAccountUsage> usage;
};
struct PyClaudeAccountUsageWindow {
    using Core = ClaudeUsageWindow;
    std::shared_ptr<const ClaudeUsageWindow> window;
};
struct PyClaudeAccountUsageOutcome {
    std::shared_ptr<const ClaudeAccountUsage> result;  // null on failure
    std::optional<RunError> error;
};

}  // namespace velquin::python
