// PyEvent, PyItem, PyModelUsage, PyUsage and PyFileChange: the decoded agent output.
#include "python/src/conversion.h"
#include "python/src/plain_type.h"
#include "python/src/value_classes.h"
#include "python/src/value_fields.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// The PyItem holds the same event pointer and reads the item's fields through it. An event without
// an item gives None.
py::object item_of(const PyEvent& self) {
    if (!self.event->has_item()) return py::none();
    return py::cast(PyItem{self.event});
}

// share_part builds the PyUsage from the event and a pointer to its usage, so the view points into
// the event instead of holding a separate Usage.
py::object usage_of(const PyEvent& self) {
    const Usage* usage = self.event->usage();
    if (!usage) return py::none();
    return py::cast(PyUsage{share_part(self.event, usage)});
}

// There is one PyFileChange per element, each pointing at changes[i] inside the event, and the
// list keeps the item's own order.
py::list changes_of(const PyItem& self) {
    const auto& changes = self.event->changes();
    return to_py_list(changes.size(),
                      [&](size_t i) { return PyFileChange{share_part(self.event, &changes[i])}; });
}

// Each value is a view of its entry inside this PyUsage's usage, tied to it with share_part like
// the other views. Keys follow model_usage's own iteration order.
py::dict model_usage_of(const PyUsage& self) {
    py::dict models;
    for (const auto& [name, usage] : self.usage->model_usage) {
        models[to_py_str(name)] = py::cast(PyModelUsage{share_part(self.usage, &usage)});
    }
    return models;
}

// Every text field goes through event->text(field), so the event decides where each text's bytes
// come from.
py::str text_of(const EventPtr& event, EventField field) { return to_py_str(event->text(field)); }


// One table per class: the fields in the order Python shows them (value_fields.h).

using E = const PyEvent&;
// The error getter returns None unless has_error(), although text_of would still produce a str.
// This keeps "no error" apart from an empty error text.
const ValueField<PyEvent> kEventFields[] = {
    {"type", "str",
     "The event type: \"thread.started\", \"item.completed\", ... or the agent's own.",
     [](E s) { return text_of(s.event, EventField::Type); }},
    {"run_id", "str", "The id of the run the event belongs to (\"\" for a decoded transcript).",
     [](E s) { return text_of(s.event, EventField::RunId); }},
    {"thread_id", "str", "The agent's thread or session id, once announced.",
     [](E s) { return text_of(s.event, EventField::ThreadId); }},
    {"raw", "str", "The whole output line the event was decoded from.",
     [](E s) { return text_of(s.event, EventField::Raw); }},
    {"item", "Optional[PyItem]", "The item of an item.started or item.completed event, else None.",
     [](E s) { return item_of(s); }},
    {"usage", "Optional[PyUsage]",
     "The token usage of a turn.completed or turn.failed event, else None.",
     [](E s) { return usage_of(s); }},
    {"error", "Optional[str]", "The failure text of a turn.failed or error event, else None.",
     [](E s) { return s.event->has_error() ? py::object(text_of(s.event, EventField::Error)) : py::none(); }},
};

using I = const PyItem&;
// The item's text fields come from its one list (core/events/item_fields.h); the others are
// these.
const ValueField<PyItem> kItemField_exit_code{
    "exit_code", "Optional[int]", "The exit code of a finished command, else None.",
    [](I s) { return to_py_optional_int(s.event->exit_code()); }, &Item::exit_code};
// The trailing member pointer ties the Python field to its Item member, so table-driven code such
// as the event buffer can reach the member and its type in table order.
const ValueField<PyItem> kItemField_changes{
    "changes", "List[PyFileChange]", "The file edits of a file_change item.",
    [](I s) { return changes_of(s); }, &Item::changes};
const ValueField<PyItem> kItemField_receiver_thread_ids{
    "receiver_thread_ids", "List[str]", "The threads a collab_tool_call went to.",
    [](I s) { return to_py_str_list(s.event->receiver_thread_ids()); }, &Item::receiver_thread_ids};

// VELQUIN_ITEM_FIELDS expands each text field into an entry reading EventField::slot and each
// other field into its kItemField_ constant. The table's order is therefore the macro list's
// order, which the packed event buffer follows field by field.
const ValueField<PyItem> kItemFields[] = {
#define PY_ITEM_TEXT(name, slot, doc) \
    {#name, "str", doc, [](I s) { return text_of(s.event, EventField::slot); }, &Item::name},
#define PY_ITEM_OTHER(name) kItemField_##name,
    VELQUIN_ITEM_FIELDS(PY_ITEM_TEXT, PY_ITEM_OTHER)
#undef PY_ITEM_TEXT
#undef PY_ITEM_OTHER
};

using M = const PyModelUsage&;
// Every getter returns its number directly, so none of these fields is ever None.
const ValueField<PyModelUsage> kModelUsageFields[] = {
    {"input_tokens", "int", "Input tokens of this model.",
     [](M s) { return s.usage->input_tokens; }, &ModelUsage::input_tokens},
    {"output_tokens", "int", "Output tokens of this model.",
     [](M s) { return s.usage->output_tokens; }, &ModelUsage::output_tokens},
    {"cache_read_input_tokens", "int", "Input tokens read from the cache.",
     [](M s) { return s.usage->cache_read_input_tokens; }, &ModelUsage::cache_read_input_tokens},
    {"cache_creation_input_tokens", "int", "Input tokens written to the cache.",
     [](M s) { return s.usage->cache_creation_input_tokens; },
     &ModelUsage::cache_creation_input_tokens},
    {"web_search_requests", "int", "Web searches this model made.",
     [](M s) { return s.usage->web_search_requests; }, &ModelUsage::web_search_requests},
    {"cost_usd", "float", "Cost in US dollars.", [](M s) { return s.usage->cost_usd; },
     &ModelUsage::cost_usd},
    {"context_window", "int", "The model's context window, in tokens.",
     [](M s) { return s.usage->context_window; }, &ModelUsage::context_window},
    {"max_output_tokens", "int", "The model's output limit, in tokens.",
     [](M s) { return s.usage->max_output_tokens; }, &ModelUsage::max_output_tokens},
};

using U = const PyUsage&;
// Reordering entries changes the order in which usage fields are packed, since the buffer layout
// follows this table.
const ValueField<PyUsage> kUsageFields[] = {
    {"input_tokens", "int", "Input tokens.", [](U s) { return s.usage->input_tokens; },
     &Usage::input_tokens},
    {"cached_input_tokens", "int", "Input tokens served from the cache.",
     [](U s) { return s.usage->cached_input_tokens; }, &Usage::cached_input_tokens},
    {"cache_creation_input_tokens", "int", "Input tokens written to the cache.",
     [](U s) { return s.usage->cache_creation_input_tokens; }, &Usage::cache_creation_input_tokens},
    {"output_tokens", "int", "Output tokens.", [](U s) { return s.usage->output_tokens; },
     &Usage::output_tokens},
    {"reasoning_output_tokens", "int", "Output tokens spent on reasoning.",
     [](U s) { return s.usage->reasoning_output_tokens; }, &Usage::reasoning_output_tokens},
    {"total_tokens", "int", "All tokens of the turn.", [](U s) { return s.usage->total_tokens; },
     &Usage::total_tokens},
    {"total_cost_usd", "float", "Cost in US dollars, when the agent reports it.",
     [](U s) { return s.usage->total_cost_usd; }, &Usage::total_cost_usd},
    {"model_usage", "Dict[str, PyModelUsage]", "Usage per model name, when the agent reports it.",
     [](U s) { return model_usage_of(s); }, &Usage::model_usage},
};

using F = const PyFileChange&;
// kind is passed through as stored; no check here limits it to the three documented words.
const ValueField<PyFileChange> kFileChangeFields[] = {
    {"path", "str", "The edited file.", [](F s) { return to_py_str(s.change->path); },
     &FileChange::path},
    {"kind", "str", "\"add\", \"delete\" or \"update\".",
     [](F s) { return to_py_str(s.change->kind); }, &FileChange::kind},
};

}  // namespace

// A recognised type is rewritten to its canonical text so that type and kind agree. A type
// classified as Other keeps the agent's own text.
void PyItem::complete(Item& item) {
    item.kind = classify_item_type(item.type);
    if (item.kind != ItemType::Other) item.type = item_type_text(item.kind);
}

// The list is created with events.size() empty slots, and each slot is filled in visiting order.
// Each PyEvent pairs the event with the owner for_each supplies.
py::list events_to_py_list(const EventList& events) {
    py::list list(events.size());
    Py_ssize_t index = 0;
    events.for_each([&](const Event& event, const std::shared_ptr<const void>& owner) {
        // The new list owns the reference; the slot is empty, so nothing is released.
        PyList_SET_ITEM(list.ptr(), index++, py::cast(PyEvent{EventPtr(owner, &event)}).release().ptr());
    });
    return list;
}

// Each table drives the properties of the Python class registered with it, in table order.
void register_event_classes(py::module_& module) {
    define_plain_value(module, "PyEvent", "One decoded agent event.", kEventFields);
    define_plain_value(module, "PyItem", "A typed projection of an agent item.", kItemFields);
    define_plain_value(module, "PyModelUsage", "Per-model usage reported by an agent.",
                       kModelUsageFields);
    define_plain_value(module, "PyUsage", "Token usage reported by an agent.", kUsageFields);
    define_plain_value(module, "PyFileChange", "One file edit inside a `file_change` item.",
                       kFileChangeFields);
}

}  // namespace velquin::python
