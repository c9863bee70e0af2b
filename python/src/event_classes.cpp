// PyEvent, PyItem, PyModelUsage, PyUsage and PyFileChange: the decoded agent output.
#include "python/src/conversion.h"
#include "python/src/plain_type.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

py::object item_of(const PyEvent& self) {
    const Item* item = self.event->item();
    if (!item) return py::none();
    return py::cast(PyItem{share_part(self.event, item)});
}

py::object usage_of(const PyEvent& self) {
    const Usage* usage = self.event->usage();
    if (!usage) return py::none();
    return py::cast(PyUsage{share_part(self.event, usage)});
}

py::list changes_of(const PyItem& self) {
    const auto& changes = self.item->changes;
    return to_py_list(changes.size(),
                      [&](size_t i) { return PyFileChange{share_part(self.item, &changes[i])}; });
}

py::dict model_usage_of(const PyUsage& self) {
    py::dict models;
    for (const auto& [name, usage] : self.usage->model_usage) {
        models[to_py_str(name)] = py::cast(PyModelUsage{share_part(self.usage, &usage)});
    }
    return models;
}

// One table per class: the properties in the order Python shows them.

using E = const PyEvent&;
const PlainProperty<PyEvent> kEventProperties[] = {
    {"type", [](E s) { return to_py_str(s.event->type); }},
    {"run_id", [](E s) { return to_py_str(s.event->run_id); }},
    {"thread_id", [](E s) { return to_py_str(s.event->thread_id); }},
    {"raw", [](E s) { return to_py_str(s.event->raw); }},
    {"item", [](E s) { return item_of(s); }},
    {"usage", [](E s) { return usage_of(s); }},
    {"error", [](E s) { return to_py_optional_str(s.event->error()); }},
};

using I = const PyItem&;
const PlainProperty<PyItem> kItemProperties[] = {
    {"id", [](I s) { return to_py_str(s.item->id); }},
    {"type", [](I s) { return to_py_str(s.item->type); }},
    {"status", [](I s) { return to_py_str(s.item->status); }},
    {"text", [](I s) { return to_py_str(s.item->text); }},
    {"message", [](I s) { return to_py_str(s.item->message); }},
    {"command", [](I s) { return to_py_str(s.item->command); }},
    {"aggregated_output", [](I s) { return to_py_str(s.item->aggregated_output); }},
    {"exit_code", [](I s) { return to_py_optional_int(s.item->exit_code); }},
    {"raw", [](I s) { return to_py_str(s.item->raw); }},
    {"changes", [](I s) { return changes_of(s); }},
    {"tool", [](I s) { return to_py_str(s.item->tool); }},
    {"sender_thread_id", [](I s) { return to_py_str(s.item->sender_thread_id); }},
    {"receiver_thread_ids", [](I s) { return to_py_str_list(s.item->receiver_thread_ids); }},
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
