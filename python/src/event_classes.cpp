// PyEvent, PyItem, PyModelUsage, PyUsage and PyFileChange: the decoded agent output.
#include "python/src/conversion.h"
#include "python/src/module_all.h"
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

void register_event(py::module_& module) {
    using S = const PyEvent&;
    define_class<PyEvent>(module, "PyEvent", "One decoded agent event.")
        .def_property_readonly("type", [](S s) { return text_of(s.event, EventField::Type); })
        .def_property_readonly("run_id", [](S s) { return text_of(s.event, EventField::RunId); })
        .def_property_readonly("thread_id", [](S s) { return text_of(s.event, EventField::ThreadId); })
        .def_property_readonly("raw", [](S s) { return text_of(s.event, EventField::Raw); })
        .def_property_readonly("item", item_of)
        .def_property_readonly("usage", usage_of)
        .def_property_readonly("error", [](S s) -> py::object {
            if (!s.event->has_error()) return py::none();
            return text_of(s.event, EventField::Error);
        });
}

void register_item(py::module_& module) {
    using S = const PyItem&;
    define_class<PyItem>(module, "PyItem", "A typed projection of an agent item.")
        .def_property_readonly("id", [](S s) { return text_of(s.event, EventField::ItemId); })
        .def_property_readonly("type", [](S s) { return text_of(s.event, EventField::ItemType); })
        .def_property_readonly("status", [](S s) { return text_of(s.event, EventField::ItemStatus); })
        .def_property_readonly("text", [](S s) { return text_of(s.event, EventField::ItemText); })
        .def_property_readonly("message", [](S s) { return text_of(s.event, EventField::ItemMessage); })
        .def_property_readonly("command", [](S s) { return text_of(s.event, EventField::ItemCommand); })
        .def_property_readonly("aggregated_output",
                               [](S s) { return text_of(s.event, EventField::ItemOutput); })
        .def_property_readonly("exit_code",
                               [](S s) { return to_py_optional_int(s.event->exit_code()); })
        .def_property_readonly("raw", [](S s) { return text_of(s.event, EventField::ItemRaw); })
        .def_property_readonly("changes", changes_of)
        .def_property_readonly("tool", [](S s) { return text_of(s.event, EventField::ItemTool); })
        .def_property_readonly("sender_thread_id",
                               [](S s) { return text_of(s.event, EventField::ItemSender); })
        .def_property_readonly("receiver_thread_ids",
                               [](S s) { return to_py_str_list(s.event->receiver_thread_ids()); });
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
    register_event(module);
    register_item(module);
    register_model_usage(module);
    register_usage(module);
    register_file_change(module);
}

}  // namespace velquin::python
