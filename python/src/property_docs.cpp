// One-line docstrings for the properties of the value classes, so that help() and editors
// explain each field. Kept in one table, apart from the class definitions, and applied
// once every class is registered.
#include "python/src/property_docs.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// One docstring: `cls` is the class's attribute name on the module, `property` is the property's
// name in that class's own dictionary, and `doc` is the text to set.
struct PropertyDoc {
    const char* cls;
    const char* property;
    const char* doc;
};

// Every class and property named here must exist once registration is done. A missing class makes
// `module.attr` throw, and a missing property makes the dictionary lookup raise KeyError. Either
// way `add_property_docs` fails part way, leaving the earlier entries documented and the later
// ones not. Rows are applied in order, so if a class and property pair appeared twice, the later
// text would win. The strings are the whole docstrings and are not formatted any further.
constexpr PropertyDoc kDocs[] = {
    {"PyEvent", "type", "The event type: \"thread.started\", \"item.completed\", ... or the agent's own."},
    {"PyEvent", "run_id", "The id of the run the event belongs to (\"\" for a decoded transcript)."},
    {"PyEvent", "thread_id", "The agent's thread or session id, once announced."},
    {"PyEvent", "raw", "The whole output line the event was decoded from."},
    {"PyEvent", "item", "The item of an item.started or item.completed event, else None."},
    {"PyEvent", "usage", "The token usage of a turn.completed or turn.failed event, else None."},
    {"PyEvent", "error", "The failure text of a turn.failed or error event, else None."},

    {"PyItem", "id", "The item's id."},
    {"PyItem", "type", "The item type: \"agent_message\", \"command_execution\", ... or the agent's own."},
    {"PyItem", "status", "\"in_progress\", \"completed\", \"failed\", or \"\" when the agent gave none."},
    {"PyItem", "text", "The text of a message or reasoning item."},
    {"PyItem", "message", "The message of an error item."},
    {"PyItem", "command", "The command line of a command_execution item."},
    {"PyItem", "aggregated_output", "The output a command printed."},
    {"PyItem", "exit_code", "The exit code of a finished command, else None."},
    {"PyItem", "raw", "The item's JSON as the agent sent it."},
    {"PyItem", "changes", "The file edits of a file_change item."},
    {"PyItem", "tool", "The tool a tool-call item used."},
    {"PyItem", "sender_thread_id", "The thread that sent a collab_tool_call."},
    {"PyItem", "receiver_thread_ids", "The threads a collab_tool_call went to."},

    {"PyModelUsage", "input_tokens", "Input tokens of this model."},
    {"PyModelUsage", "output_tokens", "Output tokens of this model."},
    {"PyModelUsage", "cache_read_input_tokens", "Input tokens read from the cache."},
    {"PyModelUsage", "cache_creation_input_tokens", "Input tokens written to the cache."},
    {"PyModelUsage", "web_search_requests", "Web searches this model made."},
    {"PyModelUsage", "cost_usd", "Cost in US dollars."},
    {"PyModelUsage", "context_window", "The model's context window, in tokens."},
    {"PyModelUsage", "max_output_tokens", "The model's output limit, in tokens."},

    {"PyUsage", "input_tokens", "Input tokens."},
    {"PyUsage", "cached_input_tokens", "Input tokens served from the cache."},
    {"PyUsage", "cache_creation_input_tokens", "Input tokens written to the cache."},
    {"PyUsage", "output_tokens", "Output tokens."},
    {"PyUsage", "reasoning_output_tokens", "Output tokens spent on reasoning."},
    {"PyUsage", "total_tokens", "All tokens of the turn."},
    {"PyUsage", "total_cost_usd", "Cost in US dollars, when the agent reports it."},
    {"PyUsage", "model_usage", "Usage per model name, when the agent reports it."},

    {"PyFileChange", "path", "The edited file."},
    {"PyFileChange", "kind", "\"add\", \"delete\" or \"update\"."},

    {"PyRunResult", "run_id", "The run's id (\"\" when no process was started)."},
    {"PyRunResult", "thread_id", "The agent's thread or session id; resume it with Request.resume_id."},
    {"PyRunResult", "final_message", "The text of the last completed agent_message item."},
    {"PyRunResult", "usage", "The usage of the last completed or failed turn."},
    {"PyRunResult", "events", "Every event of the run, in order."},
    {"PyRunResult", "stderr", "What the agent wrote to standard error (its last part when long)."},
    {"PyRunResult", "started_at_ms", "When the run started, in milliseconds since the epoch (0 if never)."},
    {"PyRunResult", "finished_at_ms", "When the run finished, in milliseconds since the epoch (0 if never started)."},

    {"PyOutcome", "result", "What the run produced, also when it failed."},
    {"PyOutcome", "error", "Why the run failed, or None."},

    {"PyError", "kind", "The error kind: \"exit\", \"decode\", \"process\", ..."},
    {"PyError", "message", "The error's display text."},
    {"PyError", "code", "The exit code of an \"exit\" error (-1: killed by a signal), else None."},
    {"PyError", "stderr", "The agent's standard error for an \"exit\" error, else None."},
    {"PyError", "line", "The number of the line that failed to decode, for a \"decode\" error, else None."},

    {"PyRunEvent", "run_id", "The id of the run the event belongs to."},
    {"PyRunEvent", "index", "The position of the run's request in the list given to run_many."},
    {"PyRunEvent", "event", "The event."},

    {"PyGroupResult", "index", "The position of the request in the list given to run_many."},
    {"PyGroupResult", "run_id", "The run's id (\"\" when no process was started)."},
    {"PyGroupResult", "result", "What the run produced, or None when it never started."},
    {"PyGroupResult", "error", "Why the run failed, or None."},

    {"PyAccountUsage", "account", "The signed-in account, or None when it could not be read."},
    {"PyAccountUsage", "token_usage", "The account's token-usage summary, or None when it could not be read."},
    {"PyAccountUsage", "rate_limits", "The default rate-limit set."},
    {"PyAccountUsage", "rate_limits_by_limit_id", "Every rate-limit set, by limit id."},
    {"PyAccountUsage", "raw_rate_limits", "The rate-limit answer's JSON."},
    {"PyAccountUsage", "raw_token_usage", "The token-usage answer's JSON, or None."},
    {"PyAccountUsage", "raw_account", "The account answer's JSON, or None."},
    {"PyAccountUsageAccount", "type", "The kind of sign-in."},
    {"PyAccountUsageAccount", "email", "The account's e-mail address."},
    {"PyAccountUsageAccount", "plan_type", "The account's plan."},
    {"PyAccountUsageAccount", "requires_openai_auth", "Whether the agent needs the user to sign in."},
    {"PyAccountRateLimits", "limit_id", "The limit's id."},
    {"PyAccountRateLimits", "limit_name", "The limit's name."},
    {"PyAccountRateLimits", "primary", "The shorter usage window, or None."},
    {"PyAccountRateLimits", "secondary", "The longer usage window, or None."},
    {"PyAccountRateLimits", "credits", "The credit balance, or None."},
    {"PyAccountRateLimits", "individual_limit", "The individual spend limit, or None."},
    {"PyAccountRateLimits", "plan_type", "The plan these limits belong to."},
    {"PyAccountRateLimits", "rate_limit_reached_type", "Which limit was reached, or \"\"."},
    {"PyAccountRateLimitWindow", "used_percent", "How much of the window is used, in percent."},
    {"PyAccountRateLimitWindow", "window_duration_mins", "The window's length in minutes."},
    {"PyAccountRateLimitWindow", "resets_at", "When the window resets, in seconds since the epoch."},
    {"PyAccountCredits", "has_credits", "Whether the account has credits."},
    {"PyAccountCredits", "unlimited", "Whether the credits are unlimited."},
    {"PyAccountCredits", "balance", "The balance as the server wrote it, or None."},
    {"PyAccountSpendLimit", "limit", "The limit."},
    {"PyAccountSpendLimit", "used", "How much of it is used."},
    {"PyAccountSpendLimit", "remaining_percent", "How much is left, in percent."},
    {"PyAccountSpendLimit", "resets_at", "When the limit resets, in seconds since the epoch."},
    {"PyAccountTokenUsage", "summary", "The aggregate figures."},
    {"PyAccountTokenUsage", "daily_usage_buckets", "Tokens per day."},
    {"PyAccountTokenUsageSummary", "lifetime_tokens", "All tokens ever used, as the server wrote the number."},
    {"PyAccountTokenUsageSummary", "peak_daily_tokens", "The most tokens used in one day."},
    {"PyAccountTokenUsageSummary", "longest_running_turn_sec", "The longest turn, in seconds."},
    {"PyAccountTokenUsageSummary", "current_streak_days", "Days in a row with usage, up to today."},
    {"PyAccountTokenUsageSummary", "longest_streak_days", "The most days in a row with usage."},
    {"PyAccountTokenUsageDailyBucket", "start_date", "The day."},
    {"PyAccountTokenUsageDailyBucket", "tokens", "Tokens used that day, as the server wrote the number."},
    {"PyAccountUsageOutcome", "result", "The usage, or None when the query failed."},
    {"PyAccountUsageOutcome", "error", "Why the query failed, or None."},
    {"PyClaudeAccountUsage", "report", "The usage report text."},
    {"PyClaudeAccountUsage", "windows", "The usage windows read from the report."},
    {"PyClaudeAccountUsage", "raw", "The whole answer."},
    {"PyClaudeAccountUsageWindow", "label", "The window's name (\"Current session\", ...)."},
    {"PyClaudeAccountUsageWindow", "used_percent", "How much of the window is used, in percent."},
    {"PyClaudeAccountUsageWindow", "resets_at", "When the window resets, as the report words it, or \"\"."},
    {"PyClaudeAccountUsageOutcome", "result", "The usage, or None when the query failed."},
    {"PyClaudeAccountUsageOutcome", "error", "Why the query failed, or None."},
};

}  // namespace

// Takes entries in table order with no check up front. The first failing lookup stops the loop and
// the Python error propagates to the caller.
void add_property_docs(py::module_& module) {
    for (const PropertyDoc& entry : kDocs) {
        // `cls` is assumed to be a type object: it is reinterpreted as a PyTypeObject without a
        // check, so an entry naming a non-class attribute of the module would read an invalid
        // tp_dict.
        py::object cls = module.attr(entry.cls);
        // Looks in the class's own tp_dict rather than calling getattr on the class. This way the
        // property object itself is fetched, not whatever attribute lookup returns, and nothing is
        // found through a base class.
        py::object property = py::reinterpret_borrow<py::dict>(
            reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict)[entry.property];
        // Replaces the docstring that `property` took from its getter when it was made. For plain
        // types that was the text signature built from the reader's name, so after this call
        // `help()` shows the one-line description instead. The property object is changed in place
        // and stays the same object in the class dictionary.
        property.attr("__doc__") = entry.doc;
    }
}

}  // namespace velquin::python
