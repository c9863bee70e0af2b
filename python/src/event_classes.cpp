// PyEvent, PyItem, PyModelUsage, PyUsage and PyFileChange: the decoded agent output.
#include "python/src/conversion.h"
#include "python/src/module_all.h"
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

void register_event(py::module_& module) {
    define_class<PyEvent>(module, "PyEvent", "One decoded agent event.")
        .def_property_readonly("type", [](const PyEvent& s) { return to_py_str(s.event->type); })
        .def_property_readonly("run_id",
                               [](const PyEvent& s) { return to_py_str(s.event->run_id); })
        .def_property_readonly("thread_id",
                               [](const PyEvent& s) { return to_py_str(s.event->thread_id); })
        .def_property_readonly("raw", [](const PyEvent& s) { return to_py_str(s.event->raw); })
        .def_property_readonly("item", item_of)
        .def_property_readonly("usage", usage_of)
        .def_property_readonly(
            "error", [](const PyEvent& s) { return to_py_optional_str(s.event->error()); });
}

void register_item(py::module_& module) {
    using S = const PyItem&;
    define_class<PyItem>(module, "PyItem", "A typed projection of an agent item.")
        .def_property_readonly("id", [](S s) { return to_py_str(s.item->id); })
        .def_property_readonly("type", [](S s) { return to_py_str(s.item->type); })
        .def_property_readonly("status", [](S s) { return to_py_str(s.item->status); })
        .def_property_readonly("text", [](S s) { return to_py_str(s.item->text); })
        .def_property_readonly("message", [](S s) { return to_py_str(s.item->message); })
        .def_property_readonly("command", [](S s) { return to_py_str(s.item->command); })
        .def_property_readonly("aggregated_output",
                               [](S s) { return to_py_str(s.item->aggregated_output); })
        .def_property_readonly("exit_code",
                               [](S s) { return to_py_optional_int(s.item->exit_code); })
        .def_property_readonly("raw", [](S s) { return to_py_str(s.item->raw); })
        .def_property_readonly("changes", changes_of)
        .def_property_readonly("tool", [](S s) { return to_py_str(s.item->tool); })
        .def_property_readonly("sender_thread_id",
                               [](S s) { return to_py_str(s.item->sender_thread_id); })
        .def_property_readonly("receiver_thread_ids",
                               [](S s) { return to_py_str_list(s.item->receiver_thread_ids); });
}

void register_model_usage(py::module_& module) {
    using S = const PyModelUsage&;
    define_class<PyModelUsage>(module, "PyModelUsage", "Per-model usage reported by an agent.")
        .def_property_readonly("input_tokens", [](S s) { return s.usage->input_tokens; })
        .def_property_readonly("output_tokens", [](S s) { return s.usage->output_tokens; })
        .def_property_readonly("cache_read_input_tokens",
                               [](S s) { return s.usage->cache_read_input_tokens; })
        .def_property_readonly("cache_creation_input_tokens",
                               [](S s) { return s.usage->cache_creation_input_tokens; })
        .def_property_readonly("web_search_requests",
                               [](S s) { return s.usage->web_search_requests; })
        .def_property_readonly("cost_usd", [](S s) { return s.usage->cost_usd; })
        .def_property_readonly("context_window", [](S s) { return s.usage->context_window; })
        .def_property_readonly("max_output_tokens",
                               [](S s) { return s.usage->max_output_tokens; });
}

void register_usage(py::module_& module) {
    using S = const PyUsage&;
    define_class<PyUsage>(module, "PyUsage", "Token usage reported by an agent.")
        .def_property_readonly("input_tokens", [](S s) { return s.usage->input_tokens; })
        .def_property_readonly("cached_input_tokens",
                               [](S s) { return s.usage->cached_input_tokens; })
        .def_property_readonly("cache_creation_input_tokens",
                               [](S s) { return s.usage->cache_creation_input_tokens; })
        .def_property_readonly("output_tokens", [](S s) { return s.usage->output_tokens; })
        .def_property_readonly("reasoning_output_tokens",
                               [](S s) { return s.usage->reasoning_output_tokens; })
        .def_property_readonly("total_tokens", [](S s) { return s.usage->total_tokens; })
        .def_property_readonly("total_cost_usd", [](S s) { return s.usage->total_cost_usd; })
        .def_property_readonly("model_usage", model_usage_of);
}

void register_file_change(py::module_& module) {
    using S = const PyFileChange&;
    define_class<PyFileChange>(module, "PyFileChange",
                               "One file edit inside a `file_change` item.")
        .def_property_readonly("path", [](S s) { return to_py_str(s.change->path); })
        .def_property_readonly("kind", [](S s) { return to_py_str(s.change->kind); });
}

}  // namespace

void register_event_classes(py::module_& module) {
    register_event(module);
    register_item(module);
    register_model_usage(module);
    register_usage(module);
    register_file_change(module);
}

}  // namespace velquin::python
