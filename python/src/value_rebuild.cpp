/*
 * Rebuilds Python value objects from their plain-data state. value_from_state looks up a rebuilder
 * by class name in the table that add_rebuilders fills, hands it a StateReader over the state, and
 * calls reader.finish() once the rebuilder returns. Event rebuilders first check that the item,
 * usage and error a state holds fit its event type, and only then build the payload. Group and
 * account results derive their report or shared result from optional "result" and "error" records.
 * register_value_rebuild must run to fill the table before `_value_from_state` can find any class;
 * read_event_list is also used outside this file.
 */
#include "python/src/value_rebuild.h"

#include "core/events/event_log.h"

#include <string>

#include "python/src/account_classes.h"
#include "python/src/error_state.h"
#include "python/src/state_reader.h"
#include "python/src/value_classes.h"
#include "python/src/value_fields.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// ---- Events ---------------------------------------------------------------------------

// The payload an event of `type` carries. An event's type decides which of item, usage
// and error it can have, so a field the type cannot carry is refused rather than dropped.
EventPayload event_payload(const std::string& type, const std::string& thread_id,
                           std::optional<Item> item, std::optional<Usage> usage,
                           std::optional<std::string> error, const std::string& path) {
    // Throws a ValueError that names the reader's path, the event type and the field, and only
    // when the field is present: an absent field never fails here.
    auto refuse = [&](bool present, const char* field) {
        if (present) throw py::value_error(path + ": a '" + type + "' event has no " + field);
    };
    // Each flag lists the types that may carry one field; "turn.failed" is in both the usage and
    // the error list, so it is the only type that may carry two of them.
    bool item_event = type == "item.started" || type == "item.completed" || type == "item.delta";
    bool usage_event = type == "turn.completed" || type == "turn.failed";
    bool error_event = type == "turn.failed" || type == "error";
    // All three checks run before any payload is built, so a "turn.started" state that has an item
    // throws instead of quietly becoming a TurnStarted.
    refuse(item && !item_event, "item");
    refuse(usage && !usage_event, "usage");
    refuse(error && !error_event, "error");

    // An allowed field that is absent still passes the checks, so each branch fills it with an
    // empty default: a "turn.completed" with no usage gets Usage{}, an "error" with no text gets
    // "". A type matching no branch becomes OtherEvent, and since no flag holds for it, it may
    // carry no item, usage or error at all.
    if (type == "thread.started") return ThreadStarted{thread_id};
    if (type == "turn.started") return TurnStarted{};
    if (type == "turn.completed") return TurnCompleted{usage.value_or(Usage{})};
    if (type == "turn.failed") return TurnFailed{usage.value_or(Usage{}), error.value_or("")};
    if (type == "item.started") return ItemStarted{item.value_or(Item{})};
    if (type == "item.completed") return ItemCompleted{item.value_or(Item{})};
    if (type == "item.delta") return ItemDelta{item.value_or(Item{})};
    if (type == "error") return ErrorEvent{error.value_or("")};
    return OtherEvent{};
}

// Every field is read before event_payload can refuse one, so a refused field is still consumed by
// the reader.
EventValue read_event(StateReader& r) {
    std::string type = r.text("type");
    std::string run_id = r.text("run_id");
    std::string thread_id = r.text("thread_id");
    std::string raw = r.text("raw");
    auto item = r.optional_record("item", read_value<Item>);
    auto usage = r.optional_record("usage", read_value<Usage>);
    auto error = r.optional_text("error");
    // The type string both picks the payload and goes to make_event. The run id, thread id and raw
    // text are then set on the returned event, and thread_id also goes into a ThreadStarted
    // payload.
    EventValue event = make_event(event_payload(type, thread_id, std::move(item), std::move(usage),
                                           std::move(error), r.path()),
                             type);
    event.run_id = run_id;
    event.thread_id = thread_id;
    event.raw = raw;
    return event;
}

// Gives a rebuilt event the same stored EventPtr form that lists and nested records use.
EventPtr read_event_ptr(StateReader& r) { return store_event(read_event(r)); }

// An item on its own is kept as the item of an event, which is what holds item texts.
PyItem item_alone(StateReader& r) {
    // A lone item's state is read as an Item and wrapped in an ItemCompleted event, and the PyItem
    // holds that stored event.
    return PyItem{store_event(make_event(ItemCompleted{read_value<Item>(r)}))};
}

// ---- Results ----------------------------------------------------------------------------

RunReport read_report(StateReader& r) {
    // "result" must be present, while "error" may be absent, which leaves report.error empty.
    RunReport report;
    report.outcome = r.record("result", read_value<Outcome>);
    report.error = r.optional_record("error", read_error);
    return report;
}

GroupEvent read_group_event(StateReader& r) {
    GroupEvent event;
    event.run_id = r.text("run_id");
    // The index is read as a uint32_t.
    event.index = r.integer<uint32_t>("index");
    event.event = store_event(r.record("event", read_event));
    return event;
}

PyGroupResult read_group_result(StateReader& r) {
    // Held by a shared pointer because PyGroupResult gets the pointer and its index as two
    // separate arguments.
    auto result = std::make_shared<GroupResult>();
    result->index = r.integer<uint32_t>("index");
    result->run_id = r.text("run_id");
    // With no "result", no report is built, so a state holding only an error rebuilds a result
    // with an error and a null report; when a report is built, the error is copied into it as
    // well.
    auto outcome = r.optional_record("result", read_value<Outcome>);
    result->error = r.optional_record("error", read_error);
    // The run's own report: present whenever the run was launched.
    if (outcome) result->report = std::make_shared<const RunReport>(RunReport{std::move(*outcome), result->error});
    return PyGroupResult{result, result->index};
}

// ---- The table --------------------------------------------------------------------------

template <class T>
std::shared_ptr<const T> shared(T value) {
    return std::make_shared<const T>(std::move(value));
}

template <class T>
std::shared_ptr<const T> shared_or_null(std::optional<T> value) {
    // An absent result becomes a null pointer, so an outcome that holds only an error keeps a null
    // result.
    if (!value) return nullptr;
    return shared(std::move(*value));
}

// The classes with rules between their fields; value_fields.h adds the others.
void add_rebuilders() {
    // Assignment replaces any entry of the same name, so calling this twice leaves the same table.
    auto& table = value_rebuilders();
    table["PyEvent"] = [](StateReader& r) { return py::cast(PyEvent{read_event_ptr(r)}); };
    table["PyItem"] = [](StateReader& r) { return py::cast(item_alone(r)); };
    table["PyOutcome"] = [](StateReader& r) { return py::cast(PyOutcome{shared(read_report(r))}); };
    table["PyError"] = [](StateReader& r) { return py::cast(PyError{shared(read_error(r))}); };
    table["PyRunEvent"] = [](StateReader& r) { return py::cast(PyRunEvent{read_group_event(r)}); };
    table["PyGroupResult"] = [](StateReader& r) { return py::cast(read_group_result(r)); };
    // Result and error are each optional; the result is read on its own line, before the error.
    table["PyAccountUsageOutcome"] = [](StateReader& r) {
        auto result = r.optional_record("result", read_value<AccountUsage>);
        return py::cast(PyAccountUsageOutcome{shared_or_null(std::move(result)), r.optional_record("error", read_error)});
    };
    table["PyClaudeAccountUsageOutcome"] = [](StateReader& r) {
        auto result = r.optional_record("result", read_value<ClaudeAccountUsage>);
        return py::cast(PyClaudeAccountUsageOutcome{shared_or_null(std::move(result)), r.optional_record("error", read_error)});
    };
}

// Looks the class up by its exact name; an unknown name gets a ValueError listing every known
// class.
py::object value_from_state(const std::string& name, py::handle state) {
    const auto& table = value_rebuilders();
    auto found = table.find(name);
    if (found == table.end()) {
        std::string names;
        // Joins the names with ", " and no leading separator, in the table's iteration order: keys
        // A and B give "A, B".
        for (const auto& [known, rebuild] : table) names += (names.empty() ? "" : ", ") + known;
        throw py::value_error("no value class named '" + name + "' (classes: " + names + ")");
    }
    StateReader reader(state, name);
    py::object value = found->second(reader);
    // Runs only after the rebuilder has returned; if it throws, the value already built is dropped
    // and the exception propagates.
    reader.finish();
    return value;
}

}  // namespace

// Each entry of the list field `key` is read by read_event_ptr and copied into the EventList in
// list order.
EventList read_event_list(StateReader& r, const char* key) {
    EventList events;
    for (const EventPtr& event : r.list(key, read_event_ptr)) events.push_back(event);
    return events;
}

// Fills the table before exposing the function, so `_value_from_state` never runs against an empty
// table.
void register_value_rebuild(py::module_& module) {
    add_rebuilders();
    module.def("_value_from_state", value_from_state, py::arg("name"), py::arg("state"),
               "_value_from_state(name, state)\n--\n\n"
               "A new value of the class `name` (\"PyOutcome\", ...) rebuilt from its state.");
}

}  // namespace velquin::python
