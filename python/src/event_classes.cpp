// PyEvent, PyItem, PyModelUsage, PyUsage and PyFileChange: the decoded agent output.
#include "python/src/conversion.h"
#include "python/src/plain_type.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

py::object item_of(const PyEvent& self) {
    if (!self.event->has_item()) return py::none();
    return py::cast(PyItem{self.event});
}

py::object usage_of(const PyEvent& self) {
    const Usage* usage = self.event->usage();
    if (!usage) return py::none();
    return py::cast(PyUsage{share_part(self.event, usage)});
}

py::list changes_of(const PyItem& self) {
    const auto& changes = self.event->changes();
    return to_py_list(changes.size(),
                      [&](size_t i) { return PyFileChange{share_part(self.event, &changes[i])}; });
}

py::dict model_usage_of(const PyUsage& self) {
    py::dict models;
    for (const auto& [name, usage] : self.usage->model_usage) {
        models[to_py_str(name)] = py::cast(PyModelUsage{share_part(self.usage, &usage)});
    }
    return models;
}

py::str text_of(const EventPtr& event, EventField field) { return to_py_str(event->text(field)); }

// One table per class: the properties in the order Python shows them.

using E = const PyEvent&;
const PlainProperty<PyEvent> kEventProperties[] = {
    {"type", [](E s) { return text_of(s.event, EventField::Type); }},
    {"run_id", [](E s) { return text_of(s.event, EventField::RunId); }},
    {"thread_id", [](E s) { return text_of(s.event, EventField::ThreadId); }},
    {"raw", [](E s) { return text_of(s.event, EventField::Raw); }},
    {"item", [](E s) { return item_of(s); }},
    {"usage", [](E s) { return usage_of(s); }},
    {"error", [](E s) { return s.event->has_error() ? py::object(text_of(s.event, EventField::Error)) : py::none(); }},
};

using I = const PyItem&;
const PlainProperty<PyItem> kItemProperties[] = {
    {"id", [](I s) { return text_of(s.event, EventField::ItemId); }},
    {"type", [](I s) { return text_of(s.event, EventField::ItemType); }},
    {"status", [](I s) { return text_of(s.event, EventField::ItemStatus); }},
    {"text", [](I s) { return text_of(s.event, EventField::ItemText); }},
    {"message", [](I s) { return text_of(s.event, EventField::ItemMessage); }},
    {"command", [](I s) { return text_of(s.event, EventField::ItemCommand); }},
    {"aggregated_output", [](I s) { return text_of(s.event, EventField::ItemOutput); }},
    {"exit_code", [](I s) { return to_py_optional_int(s.event->exit_code()); }},
    {"raw", [](I s) { return text_of(s.event, EventField::ItemRaw); }},
    {"changes", [](I s) { return changes_of(s); }},
    {"tool", [](I s) { return text_of(s.event, EventField::ItemTool); }},
    {"sender_thread_id", [](I s) { return text_of(s.event, EventField::ItemSender); }},
    {"receiver_thread_ids", [](I s) { return to_py_str_list(s.event->receiver_thread_ids()); }},
};

using M = const PyModelUsage&;
const PlainProperty<PyModelUsage> kModelUsageProperties[] = {
    {"input_tokens", [](M s) { return s.usage->input_tokens; }},
    {"output_tokens", [](M s) { return s.usage->output_tokens; }},
    {"cache_read_input_tokens", [](M s) { return s.usage->cache_read_input_tokens; }},
    {"cache_creation_input_tokens", [](M s) { return s.usage->cache_creation_input_tokens; }},
    {"web_search_requests", [](M s) { return s.usage->web_search_requests; }},
    {"cost_usd", [](M s) { return s.usage->cost_usd; }},
    {"context_window", [](M s) { return s.usage->context_window; }},
    {"max_output_tokens", [](M s) { return s.usage->max_output_tokens; }},
};

using U = const PyUsage&;
const PlainProperty<PyUsage> kUsageProperties[] = {
    {"input_tokens", [](U s) { return s.usage->input_tokens; }},
    {"cached_input_tokens", [](U s) { return s.usage->cached_input_tokens; }},
    {"cache_creation_input_tokens", [](U s) { return s.usage->cache_creation_input_tokens; }},
    {"output_tokens", [](U s) { return s.usage->output_tokens; }},
    {"reasoning_output_tokens", [](U s) { return s.usage->reasoning_output_tokens; }},
    {"total_tokens", [](U s) { return s.usage->total_tokens; }},
    {"total_cost_usd", [](U s) { return s.usage->total_cost_usd; }},
    {"model_usage", [](U s) { return model_usage_of(s); }},
};

using F = const PyFileChange&;
const PlainProperty<PyFileChange> kFileChangeProperties[] = {
    {"path", [](F s) { return to_py_str(s.change->path); }},
    {"kind", [](F s) { return to_py_str(s.change->kind); }},
};

}  // namespace

py::list events_to_py_list(const EventList& events) {
    py::list list(events.size());
    Py_ssize_t index = 0;
    events.for_each([&](const Event& event, const std::shared_ptr<const void>& owner) {
        // The new list owns the reference; the slot is empty, so nothing is released.
        PyList_SET_ITEM(list.ptr(), index++, py::cast(PyEvent{EventPtr(owner, &event)}).release().ptr());
    });
    return list;
}

void register_event_classes(py::module_& module) {
    PlainType<PyEvent>::define(module, "PyEvent", "One decoded agent event.", kEventProperties);
    PlainType<PyItem>::define(module, "PyItem", "A typed projection of an agent item.", kItemProperties);
    PlainType<PyModelUsage>::define(module, "PyModelUsage", "Per-model usage reported by an agent.",
                                    kModelUsageProperties);
    PlainType<PyUsage>::define(module, "PyUsage", "Token usage reported by an agent.", kUsageProperties);
    PlainType<PyFileChange>::define(module, "PyFileChange", "One file edit inside a `file_change` item.",
                                    kFileChangeProperties);
}

}  // namespace velquin::python
