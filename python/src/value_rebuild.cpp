#include "python/src/value_rebuild.h"

#include "core/events/event_log.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "python/src/account_classes.h"
#include "python/src/error_state.h"
#include "python/src/state_reader.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// ---- Events ---------------------------------------------------------------------------

FileChange read_file_change(StateReader& r) {
    FileChange change;
    change.path = r.text("path");
    change.kind = r.text("kind");
    return change;
}

ModelUsage read_model_usage(StateReader& r) {
    ModelUsage usage;
    usage.input_tokens = r.integer<int64_t>("input_tokens");
    usage.output_tokens = r.integer<int64_t>("output_tokens");
    usage.cache_read_input_tokens = r.integer<int64_t>("cache_read_input_tokens");
    usage.cache_creation_input_tokens = r.integer<int64_t>("cache_creation_input_tokens");
    usage.web_search_requests = r.integer<int64_t>("web_search_requests");
    usage.cost_usd = r.number("cost_usd");
    usage.context_window = r.integer<int64_t>("context_window");
    usage.max_output_tokens = r.integer<int64_t>("max_output_tokens");
    return usage;
}

Usage read_usage(StateReader& r) {
    Usage usage;
    usage.input_tokens = r.integer<int64_t>("input_tokens");
    usage.cached_input_tokens = r.integer<int64_t>("cached_input_tokens");
    usage.cache_creation_input_tokens = r.integer<int64_t>("cache_creation_input_tokens");
    usage.output_tokens = r.integer<int64_t>("output_tokens");
    usage.reasoning_output_tokens = r.integer<int64_t>("reasoning_output_tokens");
    usage.total_tokens = r.integer<int64_t>("total_tokens");
    usage.total_cost_usd = r.number("total_cost_usd");
    usage.model_usage = r.map("model_usage", read_model_usage);
    return usage;
}

Item read_item(StateReader& r) {
    Item item;
    item.id = r.text("id");
    item.type = r.text("type");
    item.kind = classify_item_type(item.type);
    item.status = r.text("status");
    item.text = r.text("text");
    item.message = r.text("message");
    item.command = r.text("command");
    item.aggregated_output = r.text("aggregated_output");
    item.exit_code = r.optional_integer<int32_t>("exit_code");
    item.raw = r.text("raw");
    item.changes = r.list("changes", read_file_change);
    item.tool = r.text("tool");
    item.sender_thread_id = r.text("sender_thread_id");
    item.receiver_thread_ids = r.text_list("receiver_thread_ids");
    return item;
}

// The payload an event of `type` carries. An event's type decides which of item, usage
// and error it can have, so a field the type cannot carry is refused rather than dropped.
EventPayload event_payload(const std::string& type, const std::string& thread_id,
                           std::optional<Item> item, std::optional<Usage> usage,
                           std::optional<std::string> error, const std::string& path) {
    auto refuse = [&](bool present, const char* field) {
        if (present) throw py::value_error(path + ": a '" + type + "' event has no " + field);
    };
    bool item_event = type == "item.started" || type == "item.completed";
    bool usage_event = type == "turn.completed" || type == "turn.failed";
    bool error_event = type == "turn.failed" || type == "error";
    refuse(item && !item_event, "item");
    refuse(usage && !usage_event, "usage");
    refuse(error && !error_event, "error");

    if (type == "thread.started") return ThreadStarted{thread_id};
    if (type == "turn.started") return TurnStarted{};
    if (type == "turn.completed") return TurnCompleted{usage.value_or(Usage{})};
    if (type == "turn.failed") return TurnFailed{usage.value_or(Usage{}), error.value_or("")};
    if (type == "item.started") return ItemStarted{item.value_or(Item{})};
    if (type == "item.completed") return ItemCompleted{item.value_or(Item{})};
    if (type == "error") return ErrorEvent{error.value_or("")};
    return OtherEvent{};
}

EventValue read_event(StateReader& r) {
    std::string type = r.text("type");
    std::string run_id = r.text("run_id");
    std::string thread_id = r.text("thread_id");
    std::string raw = r.text("raw");
    auto item = r.optional_record("item", read_item);
    auto usage = r.optional_record("usage", read_usage);
    auto error = r.optional_text("error");
    EventValue event = make_event(event_payload(type, thread_id, std::move(item), std::move(usage),
                                           std::move(error), r.path()),
                             type);
    event.run_id = run_id;
    event.thread_id = thread_id;
    event.raw = raw;
    return event;
}

EventPtr read_event_ptr(StateReader& r) { return store_event(read_event(r)); }

EventList read_event_list(StateReader& r, const char* key) {
    EventList events;
    for (const EventPtr& event : r.list(key, read_event_ptr)) events.push_back(event);
    return events;
}

// An item on its own is kept as the item of an event, which is what holds item texts.
PyItem item_alone(StateReader& r) {
    return PyItem{store_event(make_event(ItemCompleted{read_item(r)}))};
}

// ---- Results --------------------------------------------------------------------------

// The inverse of to_epoch_ms: whole milliseconds since the epoch, 0 for "never started".
WallTime wall_time(StateReader& r, const char* key) {
    double ms = r.number(key);
    // 9e12 ms (year 2255) is as far as the clock's nanosecond count reaches.
    if (!std::isfinite(ms) || ms < 0 || ms > 9e12) {
        throw py::value_error(r.path() + "." + key + ": not a time in milliseconds since the epoch");
    }
    return WallTime(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

Outcome read_outcome(StateReader& r) {
    Outcome outcome;
    outcome.run_id = r.text("run_id");
    outcome.thread_id = r.text("thread_id");
    outcome.final_message = r.text("final_message");
    outcome.usage = r.record("usage", read_usage);
    outcome.events = read_event_list(r, "events");
    outcome.stderr_text = r.text("stderr");
    outcome.started_at = wall_time(r, "started_at_ms");
    outcome.finished_at = wall_time(r, "finished_at_ms");
    return outcome;
}

RunReport read_report(StateReader& r) {
    RunReport report;
    report.outcome = r.record("result", read_outcome);
    report.error = r.optional_record("error", read_error);
    return report;
}

GroupEvent read_group_event(StateReader& r) {
    GroupEvent event;
    event.run_id = r.text("run_id");
    event.index = r.integer<uint32_t>("index");
    event.event = store_event(r.record("event", read_event));
    return event;
}

PyGroupResult read_group_result(StateReader& r) {
    auto result = std::make_shared<GroupResult>();
    result->index = r.integer<uint32_t>("index");
    result->run_id = r.text("run_id");
    auto outcome = r.optional_record("result", read_outcome);
    result->error = r.optional_record("error", read_error);
    // The run's own report: present whenever the run was launched.
    if (outcome) result->report = std::make_shared<const RunReport>(RunReport{std::move(*outcome), result->error});
    return PyGroupResult{result, result->index};
}

// ---- Account answers --------------------------------------------------------------------

AccountUsageAccount read_account(StateReader& r) {
    AccountUsageAccount account;
    account.type = r.text("type");
    account.email = r.text("email");
    account.plan_type = r.text("plan_type");
    account.requires_openai_auth = r.flag("requires_openai_auth");
    return account;
}

AccountRateLimitWindow read_rate_limit_window(StateReader& r) {
    AccountRateLimitWindow window;
    window.used_percent = r.number("used_percent");
    window.window_duration_mins = r.integer<int64_t>("window_duration_mins");
    window.resets_at = r.integer<int64_t>("resets_at");
    return window;
}

AccountCredits read_credits(StateReader& r) {
    AccountCredits credits;
    credits.has_credits = r.flag("has_credits");
    credits.unlimited = r.flag("unlimited");
    credits.balance = r.optional_text("balance");
    return credits;
}

AccountSpendLimit read_spend_limit(StateReader& r) {
    AccountSpendLimit limit;
    limit.limit = r.number("limit");
    limit.used = r.number("used");
    limit.remaining_percent = r.number("remaining_percent");
    limit.resets_at = r.integer<int64_t>("resets_at");
    return limit;
}

AccountRateLimits read_rate_limits(StateReader& r) {
    AccountRateLimits limits;
    limits.limit_id = r.text("limit_id");
    limits.limit_name = r.text("limit_name");
    limits.primary = r.optional_record("primary", read_rate_limit_window);
    limits.secondary = r.optional_record("secondary", read_rate_limit_window);
    limits.credits = r.optional_record("credits", read_credits);
    limits.individual_limit = r.optional_record("individual_limit", read_spend_limit);
    limits.plan_type = r.text("plan_type");
    limits.rate_limit_reached_type = r.text("rate_limit_reached_type");
    return limits;
}

AccountTokenUsageSummary read_token_usage_summary(StateReader& r) {
    AccountTokenUsageSummary summary;
    summary.lifetime_tokens = r.optional_text("lifetime_tokens");
    summary.peak_daily_tokens = r.optional_text("peak_daily_tokens");
    summary.longest_running_turn_sec = r.optional_text("longest_running_turn_sec");
    summary.current_streak_days = r.optional_text("current_streak_days");
    summary.longest_streak_days = r.optional_text("longest_streak_days");
    return summary;
}

AccountTokenUsageDailyBucket read_daily_bucket(StateReader& r) {
    AccountTokenUsageDailyBucket bucket;
    bucket.start_date = r.text("start_date");
    bucket.tokens = r.text("tokens");
    return bucket;
}

AccountTokenUsage read_token_usage(StateReader& r) {
    AccountTokenUsage usage;
    usage.summary = r.record("summary", read_token_usage_summary);
    usage.daily_usage_buckets = r.list("daily_usage_buckets", read_daily_bucket);
    return usage;
}

AccountUsage read_account_usage(StateReader& r) {
    AccountUsage usage;
    usage.account = r.optional_record("account", read_account);
    usage.token_usage = r.optional_record("token_usage", read_token_usage);
    usage.rate_limits = r.record("rate_limits", read_rate_limits);
    usage.rate_limits_by_limit_id = r.map("rate_limits_by_limit_id", read_rate_limits);
    usage.raw_rate_limits = r.text("raw_rate_limits");
    usage.raw_token_usage = r.optional_text("raw_token_usage");
    usage.raw_account = r.optional_text("raw_account");
    return usage;
}

ClaudeUsageWindow read_claude_window(StateReader& r) {
    ClaudeUsageWindow window;
    window.label = r.text("label");
    window.used_percent = r.number("used_percent");
    window.resets_at = r.text("resets_at");
    return window;
}

ClaudeAccountUsage read_claude_usage(StateReader& r) {
    ClaudeAccountUsage usage;
    usage.report = r.text("report");
    usage.windows = r.list("windows", read_claude_window);
    usage.raw = r.text("raw");
    return usage;
}

// ---- The table --------------------------------------------------------------------------

template <class T>
std::shared_ptr<const T> shared(T value) {
    return std::make_shared<const T>(std::move(value));
}

template <class T>
std::shared_ptr<const T> shared_or_null(std::optional<T> value) {
    if (!value) return nullptr;
    return shared(std::move(*value));
}

using Rebuild = std::function<py::object(StateReader&)>;

const std::map<std::string, Rebuild>& rebuilders() {
    static const std::map<std::string, Rebuild> table = {
        {"PyEvent", [](StateReader& r) { return py::cast(PyEvent{read_event_ptr(r)}); }},
        {"PyItem", [](StateReader& r) { return py::cast(item_alone(r)); }},
        {"PyModelUsage", [](StateReader& r) { return py::cast(PyModelUsage{shared(read_model_usage(r))}); }},
        {"PyUsage", [](StateReader& r) { return py::cast(PyUsage{shared(read_usage(r))}); }},
        {"PyFileChange", [](StateReader& r) { return py::cast(PyFileChange{shared(read_file_change(r))}); }},
        {"PyRunResult", [](StateReader& r) { return py::cast(PyRunResult{shared(read_outcome(r))}); }},
        {"PyOutcome", [](StateReader& r) { return py::cast(PyOutcome{shared(read_report(r))}); }},
        {"PyError", [](StateReader& r) { return py::cast(PyError{shared(read_error(r))}); }},
        {"PyRunEvent", [](StateReader& r) { return py::cast(PyRunEvent{read_group_event(r)}); }},
        {"PyGroupResult", [](StateReader& r) { return py::cast(read_group_result(r)); }},
        {"PyAccountUsage", [](StateReader& r) { return py::cast(PyAccountUsage{shared(read_account_usage(r))}); }},
        {"PyAccountUsageAccount", [](StateReader& r) { return py::cast(PyAccountUsageAccount{shared(read_account(r))}); }},
        {"PyAccountRateLimits", [](StateReader& r) { return py::cast(PyAccountRateLimits{shared(read_rate_limits(r))}); }},
        {"PyAccountRateLimitWindow", [](StateReader& r) { return py::cast(PyAccountRateLimitWindow{shared(read_rate_limit_window(r))}); }},
        {"PyAccountCredits", [](StateReader& r) { return py::cast(PyAccountCredits{shared(read_credits(r))}); }},
        {"PyAccountSpendLimit", [](StateReader& r) { return py::cast(PyAccountSpendLimit{shared(read_spend_limit(r))}); }},
        {"PyAccountTokenUsage", [](StateReader& r) { return py::cast(PyAccountTokenUsage{shared(read_token_usage(r))}); }},
        {"PyAccountTokenUsageSummary", [](StateReader& r) { return py::cast(PyAccountTokenUsageSummary{shared(read_token_usage_summary(r))}); }},
        {"PyAccountTokenUsageDailyBucket", [](StateReader& r) { return py::cast(PyAccountTokenUsageDailyBucket{shared(read_daily_bucket(r))}); }},
        {"PyAccountUsageOutcome", [](StateReader& r) {
             auto result = r.optional_record("result", read_account_usage);
             return py::cast(PyAccountUsageOutcome{shared_or_null(std::move(result)), r.optional_record("error", read_error)});
         }},
        {"PyClaudeAccountUsage", [](StateReader& r) { return py::cast(PyClaudeAccountUsage{shared(read_claude_usage(r))}); }},
        {"PyClaudeAccountUsageWindow", [](StateReader& r) { return py::cast(PyClaudeAccountUsageWindow{shared(read_claude_window(r))}); }},
        {"PyClaudeAccountUsageOutcome", [](StateReader& r) {
             auto result = r.optional_record("result", read_claude_usage);
             return py::cast(PyClaudeAccountUsageOutcome{shared_or_null(std::move(result)), r.optional_record("error", read_error)});
         }},
    };
    return table;
}

py::object value_from_state(const std::string& name, py::handle state) {
    const auto& table = rebuilders();
    auto found = table.find(name);
    if (found == table.end()) {
        std::string names;
        for (const auto& [known, rebuild] : table) names += (names.empty() ? "" : ", ") + known;
        throw py::value_error("no value class named '" + name + "' (classes: " + names + ")");
    }
    StateReader reader(state, name);
    py::object value = found->second(reader);
    reader.finish();
    return value;
}

}  // namespace

void register_value_rebuild(py::module_& module) {
    module.def("_value_from_state", value_from_state, py::arg("name"), py::arg("state"),
               "_value_from_state(name, state)\n--\n\n"
               "A new value of the class `name` (\"PyOutcome\", ...) rebuilt from its state.");
}

}  // namespace velquin::python
