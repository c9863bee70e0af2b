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
    std::shared_ptr<const AccountUsage> usage;
};
struct PyAccountUsageAccount {
    std::shared_ptr<const AccountUsageAccount> account;
};
struct PyAccountRateLimits {
    std::shared_ptr<const AccountRateLimits> limits;
};
struct PyAccountRateLimitWindow {
    std::shared_ptr<const AccountRateLimitWindow> window;
};
struct PyAccountCredits {
    std::shared_ptr<const AccountCredits> credits;
};
struct PyAccountSpendLimit {
    std::shared_ptr<const AccountSpendLimit> limit;
};
struct PyAccountTokenUsage {
    std::shared_ptr<const AccountTokenUsage> usage;
};
struct PyAccountTokenUsageSummary {
    std::shared_ptr<const AccountTokenUsageSummary> summary;
};
struct PyAccountTokenUsageDailyBucket {
    std::shared_ptr<const AccountTokenUsageDailyBucket> bucket;
};
struct PyAccountUsageOutcome {
    std::shared_ptr<const AccountUsage> result;  // null on failure
    std::optional<RunError> error;
};
struct PyClaudeAccountUsage {
    std::shared_ptr<const ClaudeAccountUsage> usage;
};
struct PyClaudeAccountUsageWindow {
    std::shared_ptr<const ClaudeUsageWindow> window;
};
struct PyClaudeAccountUsageOutcome {
    std::shared_ptr<const ClaudeAccountUsage> result;  // null on failure
    std::optional<RunError> error;
};

}  // namespace velquin::python
