// The account-usage functions, get_account_usage and get_claude_account_usage, and the
// thirteen read-only classes their answers come in. Like the run value classes, each
// object holds the core record by shared pointer (a nested object points into its
// parent's record and keeps it alive) and builds a fresh Python value on every read.
#include "python/src/account_bindings.h"
#include "python/src/account_classes.h"

#include <memory>
#include <optional>
#include <string>

#include "core/account/account_usage.h"
#include "core/account/claude_account_usage.h"
#include "core/runtime/runtime.h"
#include "python/src/blocking.h"
#include "python/src/conversion.h"
#include "python/src/extraction.h"
#include "python/src/module_all.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// A new wrapper of the optional nested record `part` of `owner`, or None.
template <class Wrapper, class Owner, class Part>
py::object optional_part(const std::shared_ptr<Owner>& owner, const std::optional<Part>& part) {
    if (!part) return py::none();
    return py::cast(Wrapper{share_part(owner, &*part)});
}

// ---- Codex account classes -----------------------------------------------------------

py::dict rate_limits_by_id(const PyAccountUsage& self) {
    py::dict map;
    for (const auto& [limit_id, limits] : self.usage->rate_limits_by_limit_id) {
        map[to_py_str(limit_id)] = py::cast(PyAccountRateLimits{share_part(self.usage, &limits)});
    }
    return map;
}

void register_account_usage(py::module_& module) {
    using S = const PyAccountUsage&;
    define_class<PyAccountUsage>(module, "PyAccountUsage", "Codex account limits and credits.")
        .def_property_readonly("account", [](S s) { return optional_part<PyAccountUsageAccount>(s.usage, s.usage->account); })
        .def_property_readonly("token_usage", [](S s) { return optional_part<PyAccountTokenUsage>(s.usage, s.usage->token_usage); })
        .def_property_readonly("rate_limits", [](S s) { return PyAccountRateLimits{share_part(s.usage, &s.usage->rate_limits)}; })
        .def_property_readonly("rate_limits_by_limit_id", rate_limits_by_id)
        .def_property_readonly("raw_rate_limits", [](S s) { return to_py_str(s.usage->raw_rate_limits); })
        .def_property_readonly("raw_token_usage", [](S s) { return to_py_optional_str(s.usage->raw_token_usage); })
        .def_property_readonly("raw_account", [](S s) { return to_py_optional_str(s.usage->raw_account); });
}

void register_account(py::module_& module) {
    using S = const PyAccountUsageAccount&;
    define_class<PyAccountUsageAccount>(module, "PyAccountUsageAccount", "Authenticated account reported by Codex.")
        .def_property_readonly("type", [](S s) { return to_py_str(s.account->type); })
        .def_property_readonly("email", [](S s) { return to_py_str(s.account->email); })
        .def_property_readonly("plan_type", [](S s) { return to_py_str(s.account->plan_type); })
        .def_property_readonly("requires_openai_auth", [](S s) { return s.account->requires_openai_auth; });
}

void register_rate_limits(py::module_& module) {
    using S = const PyAccountRateLimits&;
    define_class<PyAccountRateLimits>(module, "PyAccountRateLimits", "One Codex rate-limit set.")
        .def_property_readonly("limit_id", [](S s) { return to_py_str(s.limits->limit_id); })
        .def_property_readonly("limit_name", [](S s) { return to_py_str(s.limits->limit_name); })
        .def_property_readonly("primary", [](S s) { return optional_part<PyAccountRateLimitWindow>(s.limits, s.limits->primary); })
        .def_property_readonly("secondary", [](S s) { return optional_part<PyAccountRateLimitWindow>(s.limits, s.limits->secondary); })
        .def_property_readonly("credits", [](S s) { return optional_part<PyAccountCredits>(s.limits, s.limits->credits); })
        .def_property_readonly("individual_limit", [](S s) { return optional_part<PyAccountSpendLimit>(s.limits, s.limits->individual_limit); })
        .def_property_readonly("plan_type", [](S s) { return to_py_str(s.limits->plan_type); })
        .def_property_readonly("rate_limit_reached_type", [](S s) { return to_py_str(s.limits->rate_limit_reached_type); });
}

void register_rate_limit_window(py::module_& module) {
    using S = const PyAccountRateLimitWindow&;
    define_class<PyAccountRateLimitWindow>(module, "PyAccountRateLimitWindow", "One account usage window.")
        .def_property_readonly("used_percent", [](S s) { return s.window->used_percent; })
        .def_property_readonly("window_duration_mins", [](S s) { return s.window->window_duration_mins; })
        .def_property_readonly("resets_at", [](S s) { return s.window->resets_at; });
}

void register_credits(py::module_& module) {
    using S = const PyAccountCredits&;
    define_class<PyAccountCredits>(module, "PyAccountCredits", "Codex credit balance snapshot.")
        .def_property_readonly("has_credits", [](S s) { return s.credits->has_credits; })
        .def_property_readonly("unlimited", [](S s) { return s.credits->unlimited; })
        .def_property_readonly("balance", [](S s) { return to_py_optional_str(s.credits->balance); });
}

void register_spend_limit(py::module_& module) {
    using S = const PyAccountSpendLimit&;
    define_class<PyAccountSpendLimit>(module, "PyAccountSpendLimit", "Individual spend or credit-control limit.")
        .def_property_readonly("limit", [](S s) { return s.limit->limit; })
        .def_property_readonly("used", [](S s) { return s.limit->used; })
        .def_property_readonly("remaining_percent", [](S s) { return s.limit->remaining_percent; })
        .def_property_readonly("resets_at", [](S s) { return s.limit->resets_at; });
}

py::list daily_buckets(const PyAccountTokenUsage& self) {
    const auto& buckets = self.usage->daily_usage_buckets;
    return to_py_list(buckets.size(), [&](size_t i) { return PyAccountTokenUsageDailyBucket{share_part(self.usage, &buckets[i])}; });
}

void register_token_usage(py::module_& module) {
    using S = const PyAccountTokenUsage&;
    define_class<PyAccountTokenUsage>(module, "PyAccountTokenUsage", "Account token-usage summary reported by Codex.")
        .def_property_readonly("summary", [](S s) { return PyAccountTokenUsageSummary{share_part(s.usage, &s.usage->summary)}; })
        .def_property_readonly("daily_usage_buckets", daily_buckets);
}

void register_token_usage_summary(py::module_& module) {
    using S = const PyAccountTokenUsageSummary&;
    define_class<PyAccountTokenUsageSummary>(module, "PyAccountTokenUsageSummary", "Aggregate account token-usage metrics.")
        .def_property_readonly("lifetime_tokens", [](S s) { return to_py_optional_str(s.summary->lifetime_tokens); })
        .def_property_readonly("peak_daily_tokens", [](S s) { return to_py_optional_str(s.summary->peak_daily_tokens); })
        .def_property_readonly("longest_running_turn_sec", [](S s) { return to_py_optional_str(s.summary->longest_running_turn_sec); })
        .def_property_readonly("current_streak_days", [](S s) { return to_py_optional_str(s.summary->current_streak_days); })
        .def_property_readonly("longest_streak_days", [](S s) { return to_py_optional_str(s.summary->longest_streak_days); });
}

void register_daily_bucket(py::module_& module) {
    using S = const PyAccountTokenUsageDailyBucket&;
    define_class<PyAccountTokenUsageDailyBucket>(module, "PyAccountTokenUsageDailyBucket", "One daily account token-usage bucket.")
        .def_property_readonly("start_date", [](S s) { return to_py_str(s.bucket->start_date); })
        .def_property_readonly("tokens", [](S s) { return to_py_str(s.bucket->tokens); });
}

template <class Wrapper, class Record>
py::object optional_record(const std::shared_ptr<const Record>& record) {
    if (!record) return py::none();
    return py::cast(Wrapper{record});
}

void register_account_outcome(py::module_& module) {
    using S = const PyAccountUsageOutcome&;
    define_class<PyAccountUsageOutcome>(module, "PyAccountUsageOutcome", "Account usage result paired with any terminal error.")
        .def_property_readonly("result", [](S s) { return optional_record<PyAccountUsage>(s.result); })
        .def_property_readonly("error", [](S s) { return to_py_error(s.error); });
}

// ---- Claude classes -----------------------------------------------------------------

py::list claude_windows(const PyClaudeAccountUsage& self) {
    const auto& windows = self.usage->windows;
    return to_py_list(windows.size(), [&](size_t i) { return PyClaudeAccountUsageWindow{share_part(self.usage, &windows[i])}; });
}

void register_claude_usage(py::module_& module) {
    using S = const PyClaudeAccountUsage&;
    define_class<PyClaudeAccountUsage>(module, "PyClaudeAccountUsage", "Claude account usage report.")
        .def_property_readonly("report", [](S s) { return to_py_str(s.usage->report); })
        .def_property_readonly("windows", claude_windows)
        .def_property_readonly("raw", [](S s) { return to_py_str(s.usage->raw); });
}

void register_claude_window(py::module_& module) {
    using S = const PyClaudeAccountUsageWindow&;
    define_class<PyClaudeAccountUsageWindow>(module, "PyClaudeAccountUsageWindow", "One Claude usage window.")
        .def_property_readonly("label", [](S s) { return to_py_str(s.window->label); })
        .def_property_readonly("used_percent", [](S s) { return s.window->used_percent; })
        .def_property_readonly("resets_at", [](S s) { return to_py_str(s.window->resets_at); });
}

void register_claude_outcome(py::module_& module) {
    using S = const PyClaudeAccountUsageOutcome&;
    define_class<PyClaudeAccountUsageOutcome>(module, "PyClaudeAccountUsageOutcome", "Claude account usage paired with any terminal error.")
        .def_property_readonly("result", [](S s) { return optional_record<PyClaudeAccountUsage>(s.result); })
        .def_property_readonly("error", [](S s) { return to_py_error(s.error); });
}

// ---- Request extraction -------------------------------------------------------------

// The three attributes both request objects share, as read from Python.
struct AccountRequestFields {
    std::optional<std::string> executable;
    EnvPairs env;
    std::optional<double> timeout_seconds;
};

// Seconds as a float: a float, an int, or anything else Python can turn into a float.
std::optional<double> convert_optional_seconds(py::handle value) {
    if (value.is_none()) return std::nullopt;
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        py::error_already_set error;
        if (error.matches(PyExc_TypeError)) throw ConversionError(py::str(error.value()));
        throw std::move(error);  // an int too large for a float, say: wrapped by read_field
    }
    return seconds;
}

// Reads `req` attribute by attribute, in the interface's order; `record` names the
// binding record in type errors. None means every field absent.
AccountRequestFields extract_account_request(py::handle req, const char* record) {
    AccountRequestFields fields;
    if (req.is_none()) return fields;
    fields.executable = read_field(req, record, "executable", convert_optional_str);
    fields.env = read_field(req, record, "env", convert_str_dict);
    fields.timeout_seconds = read_field(req, record, "timeout", convert_optional_seconds);
    return fields;
}

// The request for the core, or nullopt when the timeout is out of range.
template <class CoreRequest>
std::optional<CoreRequest> to_core_request(AccountRequestFields fields) {
    CoreRequest request;
    request.executable = std::move(fields.executable);
    request.env = std::move(fields.env);
    if (fields.timeout_seconds) {
        request.timeout = account_timeout_from_seconds(*fields.timeout_seconds);
        if (!request.timeout) return std::nullopt;
    }
    return request;
}

// ---- The two functions ---------------------------------------------------------------

template <class Outcome, class Record>
Outcome outcome_of(Result<Record> result) {
    if (!result) return Outcome{nullptr, std::move(result).error()};
    return Outcome{std::make_shared<const Record>(std::move(result).value()), std::nullopt};
}

PyAccountUsageOutcome get_account_usage(py::handle req) {
    auto request = to_core_request<AccountUsageRequest>(extract_account_request(req, "AccountUsageReqData"));
    if (!request) {
        return {nullptr, RunError::invalid_request_bare(
                             "account usage timeout must be finite, non-negative, and within the supported duration range")};
    }
    request->inherited_env = snapshot_environment();  // while the interpreter lock is held
    return without_gil([&] {
        return outcome_of<PyAccountUsageOutcome>(block_on(fetch_account_usage(std::move(*request))));
    });
}

PyClaudeAccountUsageOutcome get_claude_account_usage(py::handle req) {
    auto request = to_core_request<ClaudeAccountUsageRequest>(extract_account_request(req, "ClaudeAccountUsageReqData"));
    if (!request) return {nullptr, RunError::invalid_request_bare("timeout must be a finite non-negative number")};
    request->inherited_env = snapshot_environment();  // while the interpreter lock is held
    return without_gil([&] {
        return outcome_of<PyClaudeAccountUsageOutcome>(block_on(fetch_claude_account_usage(std::move(*request))));
    });
}

}  // namespace

void register_account_classes(py::module_& module) {
    register_account_usage(module);
    register_account(module);
    register_rate_limits(module);
    register_rate_limit_window(module);
    register_credits(module);
    register_spend_limit(module);
    register_token_usage(module);
    register_token_usage_summary(module);
    register_daily_bucket(module);
    register_account_outcome(module);
    register_claude_usage(module);
    register_claude_window(module);
    register_claude_outcome(module);
}

void register_account_functions(py::module_& module) {
    module.def("get_account_usage", get_account_usage, py::arg("req") = py::none(),
               "get_account_usage(req=None)\n--\n\n");
    add_to_all(module, "get_account_usage");
    module.def("get_claude_account_usage", get_claude_account_usage, py::arg("req") = py::none(),
               "get_claude_account_usage(req=None)\n--\n\n");
    add_to_all(module, "get_claude_account_usage");
}

}  // namespace velquin::python
