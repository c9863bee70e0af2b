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
#include "python/src/value_fields.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// A new wrapper of the optional nested record `part` of `owner`, or None.
template <class Wrapper, class Owner, class Part>
py::object optional_part(const std::shared_ptr<Owner>& owner, const std::optional<Part>& part) {
    // An empty optional becomes None. Otherwise the wrapper is tied to `owner` through share_part
    // and points at the value inside the optional, so it is valid only while that record is kept
    // alive. A fresh wrapper is built on every read, so two reads give two distinct Python
    // objects.
    if (!part) return py::none();
    return py::cast(Wrapper{share_part(owner, &*part)});
}

// ---- Codex account classes -----------------------------------------------------------

py::dict rate_limits_by_id(const PyAccountUsage& self) {
    // A new dict is built on each read, so changing it in Python never touches the record. Each
    // value is a wrapper into the same rate-limit entry, all sharing `self.usage`. An empty map
    // gives an empty dict.
    py::dict map;
    for (const auto& [limit_id, limits] : self.usage->rate_limits_by_limit_id) {
        map[to_py_str(limit_id)] = py::cast(PyAccountRateLimits{share_part(self.usage, &limits)});
    }
    return map;
}

void register_account_usage(py::module_& module) {
    using S = const PyAccountUsage&;
    // The table is a function-local static, so it is built on the first registration and then
    // lives for the rest of the process. define_bound_value can therefore keep pointers into it.
    // Each entry holds the attribute name, its type text, its docstring, a getter run on every
    // read, and the core member it mirrors.
    static const ValueField<PyAccountUsage> kFields[] = {
        {"account", "Optional[PyAccountUsageAccount]",
         "The signed-in account, or None when it could not be read.",
         [](S s) { return optional_part<PyAccountUsageAccount>(s.usage, s.usage->account); },
         &AccountUsage::account},
        {"token_usage", "Optional[PyAccountTokenUsage]",
         "The account's token-usage summary, or None when it could not be read.",
         [](S s) { return optional_part<PyAccountTokenUsage>(s.usage, s.usage->token_usage); },
         &AccountUsage::token_usage},
        {"rate_limits", "PyAccountRateLimits", "The default rate-limit set.",
         [](S s) { return PyAccountRateLimits{share_part(s.usage, &s.usage->rate_limits)}; },
         &AccountUsage::rate_limits},
        {"rate_limits_by_limit_id", "Dict[str, PyAccountRateLimits]",
         "Every rate-limit set, by limit id.",
         [](const PyAccountUsage& s) { return rate_limits_by_id(s); },
         &AccountUsage::rate_limits_by_limit_id},
        {"raw_rate_limits", "str", "The rate-limit answer's JSON.",
         [](S s) { return to_py_str(s.usage->raw_rate_limits); }, &AccountUsage::raw_rate_limits},
        {"raw_token_usage", "Optional[str]", "The token-usage answer's JSON, or None.",
         [](S s) { return to_py_optional_str(s.usage->raw_token_usage); },
         &AccountUsage::raw_token_usage},
        {"raw_account", "Optional[str]", "The account answer's JSON, or None.",
         [](S s) { return to_py_optional_str(s.usage->raw_account); }, &AccountUsage::raw_account},
    };
    // The class is registered under this name with one read-only attribute per entry of kFields,
    // in table order.
    define_bound_value(module, "PyAccountUsage", "Codex account limits and credits.", kFields);
}

// The account record is reached only through optional_part in the PyAccountUsage table, so this
// class exists only when Codex reported an account.
void register_account(py::module_& module) {
    using S = const PyAccountUsageAccount&;
    static const ValueField<PyAccountUsageAccount> kFields[] = {
        {"type", "str", "The kind of sign-in.", [](S s) { return to_py_str(s.account->type); },
         &AccountUsageAccount::type},
        {"email", "str", "The account's e-mail address.",
         [](S s) { return to_py_str(s.account->email); }, &AccountUsageAccount::email},
        {"plan_type", "str", "The account's plan.",
         [](S s) { return to_py_str(s.account->plan_type); }, &AccountUsageAccount::plan_type},
        {"requires_openai_auth", "bool", "Whether the agent needs the user to sign in.",
         [](S s) { return s.account->requires_openai_auth; },
         &AccountUsageAccount::requires_openai_auth},
    };
    define_bound_value(module, "PyAccountUsageAccount", "Authenticated account reported by Codex.", kFields);
}

// primary, secondary, credits and individual_limit reuse optional_part with `s.limits` as owner. A
// window wrapper therefore shares whatever `s.limits` shares, which is the top-level usage record
// when the limits came from PyAccountUsage.
void register_rate_limits(py::module_& module) {
    using S = const PyAccountRateLimits&;
    static const ValueField<PyAccountRateLimits> kFields[] = {
        {"limit_id", "str", "The limit's id.", [](S s) { return to_py_str(s.limits->limit_id); },
         &AccountRateLimits::limit_id},
        {"limit_name", "str", "The limit's name.",
         [](S s) { return to_py_str(s.limits->limit_name); }, &AccountRateLimits::limit_name},
        {"primary", "Optional[PyAccountRateLimitWindow]", "The shorter usage window, or None.",
         [](S s) { return optional_part<PyAccountRateLimitWindow>(s.limits, s.limits->primary); },
         &AccountRateLimits::primary},
        {"secondary", "Optional[PyAccountRateLimitWindow]", "The longer usage window, or None.",
         [](S s) { return optional_part<PyAccountRateLimitWindow>(s.limits, s.limits->secondary); },
         &AccountRateLimits::secondary},
        {"credits", "Optional[PyAccountCredits]", "The credit balance, or None.",
         [](S s) { return optional_part<PyAccountCredits>(s.limits, s.limits->credits); },
         &AccountRateLimits::credits},
        {"individual_limit", "Optional[PyAccountSpendLimit]",
         "The individual spend limit, or None.",
         [](S s) { return optional_part<PyAccountSpendLimit>(s.limits, s.limits->individual_limit); },
         &AccountRateLimits::individual_limit},
        {"plan_type", "str", "The plan these limits belong to.",
         [](S s) { return to_py_str(s.limits->plan_type); }, &AccountRateLimits::plan_type},
        {"rate_limit_reached_type", "str", "Which limit was reached, or \"\".",
         [](S s) { return to_py_str(s.limits->rate_limit_reached_type); },
         &AccountRateLimits::rate_limit_reached_type},
    };
    define_bound_value(module, "PyAccountRateLimits", "One Codex rate-limit set.", kFields);
}

void register_rate_limit_window(py::module_& module) {
    using S = const PyAccountRateLimitWindow&;
    // The getters return the core numbers as they are, and pybind11 turns them into Python float
    // and int on each read.
    static const ValueField<PyAccountRateLimitWindow> kFields[] = {
        {"used_percent", "float", "How much of the window is used, in percent.",
         [](S s) { return s.window->used_percent; }, &AccountRateLimitWindow::used_percent},
        {"window_duration_mins", "int", "The window's length in minutes.",
         [](S s) { return s.window->window_duration_mins; },
         &AccountRateLimitWindow::window_duration_mins},
        {"resets_at", "int", "When the window resets, in seconds since the epoch.",
         [](S s) { return s.window->resets_at; }, &AccountRateLimitWindow::resets_at},
    };
    define_bound_value(module, "PyAccountRateLimitWindow", "One account usage window.", kFields);
}

void register_credits(py::module_& module) {
    using S = const PyAccountCredits&;
    // balance stays text or None and is not parsed, so Python sees exactly the string stored in
    // the record.
    static const ValueField<PyAccountCredits> kFields[] = {
        {"has_credits", "bool", "Whether the account has credits.",
         [](S s) { return s.credits->has_credits; }, &AccountCredits::has_credits},
        {"unlimited", "bool", "Whether the credits are unlimited.",
         [](S s) { return s.credits->unlimited; }, &AccountCredits::unlimited},
        {"balance", "Optional[str]", "The balance as the server wrote it, or None.",
         [](S s) { return to_py_optional_str(s.credits->balance); }, &AccountCredits::balance},
    };
    define_bound_value(module, "PyAccountCredits", "Codex credit balance snapshot.", kFields);
}

void register_spend_limit(py::module_& module) {
    using S = const PyAccountSpendLimit&;
    static const ValueField<PyAccountSpendLimit> kFields[] = {
        {"limit", "float", "The limit.", [](S s) { return s.limit->limit; },
         &AccountSpendLimit::limit},
        {"used", "float", "How much of it is used.", [](S s) { return s.limit->used; },
         &AccountSpendLimit::used},
        {"remaining_percent", "float", "How much is left, in percent.",
         [](S s) { return s.limit->remaining_percent; }, &AccountSpendLimit::remaining_percent},
        {"resets_at", "int", "When the limit resets, in seconds since the epoch.",
         [](S s) { return s.limit->resets_at; }, &AccountSpendLimit::resets_at},
    };
    define_bound_value(module, "PyAccountSpendLimit", "Individual spend or credit-control limit.", kFields);
}

// to_py_list calls the lambda once for each index from 0 to size-1. A list with no buckets gives
// an empty Python list.
py::list daily_buckets(const PyAccountTokenUsage& self) {
    const auto& buckets = self.usage->daily_usage_buckets;
    // `&buckets[i]` points into the shared, const record, and share_part ties each bucket wrapper
    // to `self.usage`, so the address stays valid for as long as the wrapper lives.
    return to_py_list(buckets.size(), [&](size_t i) { return PyAccountTokenUsageDailyBucket{share_part(self.usage, &buckets[i])}; });
}

void register_token_usage(py::module_& module) {
    using S = const PyAccountTokenUsage&;
    static const ValueField<PyAccountTokenUsage> kFields[] = {
        {"summary", "PyAccountTokenUsageSummary", "The aggregate figures.",
         [](S s) { return PyAccountTokenUsageSummary{share_part(s.usage, &s.usage->summary)}; },
         &AccountTokenUsage::summary},
        {"daily_usage_buckets", "List[PyAccountTokenUsageDailyBucket]", "Tokens per day.",
         [](const PyAccountTokenUsage& s) { return daily_buckets(s); },
         &AccountTokenUsage::daily_usage_buckets},
    };
    define_bound_value(module, "PyAccountTokenUsage", "Account token-usage summary reported by Codex.", kFields);
}

void register_token_usage_summary(py::module_& module) {
    using S = const PyAccountTokenUsageSummary&;
    // The five summary figures are passed through as text or None with no numeric conversion, so a
    // value the server omitted reads as None, not as zero.
    static const ValueField<PyAccountTokenUsageSummary> kFields[] = {
        {"lifetime_tokens", "Optional[str]",
         "All tokens ever used, as the server wrote the number.",
         [](S s) { return to_py_optional_str(s.summary->lifetime_tokens); },
         &AccountTokenUsageSummary::lifetime_tokens},
        {"peak_daily_tokens", "Optional[str]", "The most tokens used in one day.",
         [](S s) { return to_py_optional_str(s.summary->peak_daily_tokens); },
         &AccountTokenUsageSummary::peak_daily_tokens},
        {"longest_running_turn_sec", "Optional[str]", "The longest turn, in seconds.",
         [](S s) { return to_py_optional_str(s.summary->longest_running_turn_sec); },
         &AccountTokenUsageSummary::longest_running_turn_sec},
        {"current_streak_days", "Optional[str]", "Days in a row with usage, up to today.",
         [](S s) { return to_py_optional_str(s.summary->current_streak_days); },
         &AccountTokenUsageSummary::current_streak_days},
        {"longest_streak_days", "Optional[str]", "The most days in a row with usage.",
         [](S s) { return to_py_optional_str(s.summary->longest_streak_days); },
         &AccountTokenUsageSummary::longest_streak_days},
    };
    define_bound_value(module, "PyAccountTokenUsageSummary", "Aggregate account token-usage metrics.", kFields);
}

void register_daily_bucket(py::module_& module) {
    using S = const PyAccountTokenUsageDailyBucket&;
    static const ValueField<PyAccountTokenUsageDailyBucket> kFields[] = {
        {"start_date", "str", "The day.", [](S s) { return to_py_str(s.bucket->start_date); },
         &AccountTokenUsageDailyBucket::start_date},
        {"tokens", "str", "Tokens used that day, as the server wrote the number.",
         [](S s) { return to_py_str(s.bucket->tokens); }, &AccountTokenUsageDailyBucket::tokens},
    };
    define_bound_value(module, "PyAccountTokenUsageDailyBucket", "One daily account token-usage bucket.", kFields);
}

// Unlike optional_part, this wraps a whole top-level record. The wrapper copies the shared pointer
// and so shares ownership of the record directly, with no parent involved.
template <class Wrapper, class Record>
py::object optional_record(const std::shared_ptr<const Record>& record) {
    if (!record) return py::none();
    return py::cast(Wrapper{record});
}

// Neither entry carries a member pointer, because result and error are fields of the outcome
// holder, not of a core record.
void register_account_outcome(py::module_& module) {
    using S = const PyAccountUsageOutcome&;
    // For a failed query, result reads as None while error carries the RunError. On success it is
    // the other way round, since outcome_of fills exactly one of the two.
    static const ValueField<PyAccountUsageOutcome> kFields[] = {
        {"result", "Optional[PyAccountUsage]", "The usage, or None when the query failed.",
         [](S s) { return optional_record<PyAccountUsage>(s.result); }},
        {"error", "Optional[PyError]", "Why the query failed, or None.",
         [](S s) { return to_py_error(s.error); }},
    };
    define_bound_value(module, "PyAccountUsageOutcome", "Account usage result paired with any terminal error.", kFields);
}

// ---- Claude classes -----------------------------------------------------------------

py::list claude_windows(const PyClaudeAccountUsage& self) {
    // The Claude windows are read from the report text, and each becomes a wrapper sharing
    // `self.usage`, in vector order.
    const auto& windows = self.usage->windows;
    return to_py_list(windows.size(), [&](size_t i) { return PyClaudeAccountUsageWindow{share_part(self.usage, &windows[i])}; });
}

// report holds the text the windows were read from, and raw holds the whole answer, so callers can
// check the parse against the source.
void register_claude_usage(py::module_& module) {
    using S = const PyClaudeAccountUsage&;
    static const ValueField<PyClaudeAccountUsage> kFields[] = {
        {"report", "str", "The usage report text.", [](S s) { return to_py_str(s.usage->report); },
         &ClaudeAccountUsage::report},
        {"windows", "List[PyClaudeAccountUsageWindow]", "The usage windows read from the report.",
         [](const PyClaudeAccountUsage& s) { return claude_windows(s); },
         &ClaudeAccountUsage::windows},
        {"raw", "str", "The whole answer.", [](S s) { return to_py_str(s.usage->raw); },
         &ClaudeAccountUsage::raw},
    };
    define_bound_value(module, "PyClaudeAccountUsage", "Claude account usage report.", kFields);
}

void register_claude_window(py::module_& module) {
    using S = const PyClaudeAccountUsageWindow&;
    static const ValueField<PyClaudeAccountUsageWindow> kFields[] = {
        {"label", "str", "The window's name (\"Current session\", ...).",
         [](S s) { return to_py_str(s.window->label); }, &ClaudeUsageWindow::label},
        {"used_percent", "float", "How much of the window is used, in percent.",
         [](S s) { return s.window->used_percent; }, &ClaudeUsageWindow::used_percent},
        {"resets_at", "str", "When the window resets, as the report words it, or \"\".",
         [](S s) { return to_py_str(s.window->resets_at); }, &ClaudeUsageWindow::resets_at},
    };
    define_bound_value(module, "PyClaudeAccountUsageWindow", "One Claude usage window.", kFields);
}

void register_claude_outcome(py::module_& module) {
    using S = const PyClaudeAccountUsageOutcome&;
    static const ValueField<PyClaudeAccountUsageOutcome> kFields[] = {
        {"result", "Optional[PyClaudeAccountUsage]", "The usage, or None when the query failed.",
         [](S s) { return optional_record<PyClaudeAccountUsage>(s.result); }},
        {"error", "Optional[PyError]", "Why the query failed, or None.",
         [](S s) { return to_py_error(s.error); }},
    };
    define_bound_value(module, "PyClaudeAccountUsageOutcome", "Claude account usage paired with any terminal error.", kFields);
}

// ---- Request extraction -------------------------------------------------------------

// The three attributes both request objects share, as read from Python.
struct AccountRequestFields {
    // nullopt when the attribute was None. It is passed to the core as is.
    std::optional<std::string> executable;
    EnvPairs env;
    // nullopt when no timeout was given. to_core_request then leaves the request's timeout as
    // CoreRequest default-constructs it.
    std::optional<double> timeout_seconds;
};

// Seconds as a float: a float, an int, or anything else Python can turn into a float.
std::optional<double> convert_optional_seconds(py::handle value) {
    // An explicit None means no timeout, the same as leaving it out.
    if (value.is_none()) return std::nullopt;
    // PyFloat_AsDouble accepts any object Python can turn into a float. It returns -1.0 both for a
    // real -1 and on failure, so only PyErr_Occurred tells them apart. For example, timeout=-1
    // returns -1.0 with no error set and passes through here; only account_timeout_from_seconds
    // decides whether to accept it.
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        // Constructing error_already_set takes the pending Python error and clears it, so the
        // exception is not left set while C++ unwinds.
        py::error_already_set error;
        // A TypeError, for example from timeout="5", is turned into a ConversionError that keeps
        // Python's message. This lets the caller report it as a type error naming the record and
        // field.
        if (error.matches(PyExc_TypeError)) throw ConversionError(py::str(error.value()));
        throw std::move(error);  // an int too large for a float, say: wrapped by read_field
    }
    return seconds;
}

// Reads `req` attribute by attribute, in the interface's order; `record` names the
// binding record in type errors. None means every field absent.
AccountRequestFields extract_account_request(py::handle req, const char* record) {
    AccountRequestFields fields;
    // With req=None the function returns default fields, so get_account_usage() behaves like a
    // request with every attribute absent.
    if (req.is_none()) return fields;
    // The attributes are read one after another, so the first one that fails to convert raises,
    // and the later ones are never read.
    fields.executable = read_field(req, record, "executable", convert_optional_path);
    fields.env = read_field(req, record, "env", convert_str_dict);
    fields.timeout_seconds = read_field(req, record, "timeout", convert_optional_seconds);
    return fields;
}

// The request for the core, or nullopt when the timeout is out of range.
template <class CoreRequest>
std::optional<CoreRequest> to_core_request(AccountRequestFields fields) {
    // `fields` is taken by value, so its executable and env can be moved into the request instead
    // of copied.
    CoreRequest request;
    request.executable = std::move(fields.executable);
    request.env = std::move(fields.env);
    if (fields.timeout_seconds) {
        // An out-of-range timeout comes back empty. The error texts below name non-finite,
        // negative and too-large values, so timeout=float("inf") would turn the whole request into
        // nullopt here.
        request.timeout = account_timeout_from_seconds(*fields.timeout_seconds);
        if (!request.timeout) return std::nullopt;
    }
    return request;
}

// ---- The two functions ---------------------------------------------------------------

template <class Outcome, class Record>
Outcome outcome_of(Result<Record> result) {
    // On failure the outcome has a null result and carries the core error, which is the shape
    // optional_record and to_py_error expect.
    if (!result) return Outcome{nullptr, std::move(result).error()};
    // On success the value is moved into a new const shared record. Every nested wrapper handed
    // out later shares that one record rather than copying it.
    return Outcome{std::make_shared<const Record>(std::move(result).value()), std::nullopt};
}

PyAccountUsageOutcome get_account_usage(py::handle req) {
    // A conversion failure during extraction is raised as a Python exception. A bad timeout, by
    // contrast, is returned below as an outcome with an invalid-request error and nothing raised.
    auto request = to_core_request<AccountUsageRequest>(extract_account_request(req, "AccountUsageReqData"));
    if (!request) {
        return {nullptr, RunError::invalid_request_bare(
                             "account usage timeout must be finite, non-negative, and within the supported duration range")};
    }
    // This has to run before without_gil, because the work passed to it must not touch Python
    // objects.
    request->inherited_env = snapshot_environment();  // while the interpreter lock is held
    // block_on waits for the core fetch while other Python threads run. A core failure arrives as
    // an error Result and becomes the outcome's error. Anything the core throws comes back as a
    // Panic instead. Building the outcome inside the lambda creates only C++ shared pointers, and
    // pybind11 converts it to Python after the lock is taken again.
    return without_gil([&] {
        return outcome_of<PyAccountUsageOutcome>(block_on(fetch_account_usage(std::move(*request))));
    });
}

// This follows the same steps as get_account_usage. Only the request record name in type errors
// and the timeout error text differ.
PyClaudeAccountUsageOutcome get_claude_account_usage(py::handle req) {
    auto request = to_core_request<ClaudeAccountUsageRequest>(extract_account_request(req, "ClaudeAccountUsageReqData"));
    if (!request) return {nullptr, RunError::invalid_request_bare("timeout must be a finite non-negative number")};
    request->inherited_env = snapshot_environment();  // while the interpreter lock is held
    return without_gil([&] {
        return outcome_of<PyClaudeAccountUsageOutcome>(block_on(fetch_claude_account_usage(std::move(*request))));
    });
}

}  // namespace

// Each call registers one class, and the thirteen calls cover the thirteen classes this file
// defines.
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
    // The default of None lets callers omit `req`. The docstring starts with the
    // "name(args)\n--\n\n" text-signature form that CPython reads, so inspect.signature shows
    // `req=None`.
    module.def("get_account_usage", get_account_usage, py::arg("req") = py::none(),
               "get_account_usage(req=None)\n--\n\n");
    // add_to_all is called right after each def, so each function name is added to the module's
    // export list.
    add_to_all(module, "get_account_usage");
    module.def("get_claude_account_usage", get_claude_account_usage, py::arg("req") = py::none(),
               "get_claude_account_usage(req=None)\n--\n\n");
    add_to_all(module, "get_claude_account_usage");
}

}  // namespace velquin::python
