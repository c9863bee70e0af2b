// The read-only value classes of runs. Each holds the core's immutable data by shared
// pointer (a nested object points into its parent's data and keeps the parent alive) and
// builds a fresh Python value on every property read, so callers can never change what
// the module holds and no copy is made until a property is read.
//
// The classes made once per event (PyEvent, PyItem, PyModelUsage, PyUsage, PyFileChange,
// PyRunEvent) are plain CPython types (plain_type.h), the others pybind11 classes; the
// type casters at the end of this file let pybind11 code handle both alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "core/errors/run_error.h"
#include "core/events/event_list.h"
#include "core/events/event_record.h"
#include "core/run/group.h"
#include "core/run/outcome.h"
#include "python/src/plain_type.h"

namespace velquin::python {

struct PyEvent {
    EventPtr event;
};
// The item of an item event: the event's record holds the item's texts.
struct PyItem {
    using Core = Item;
    // An item read back from plain data or a buffer knows its kind by its type text, as a
    // decoded one does, and a known type shares the decoders' one text.
    static void complete(Item& item);
    EventPtr event;
};
struct PyModelUsage {
    using Core = ModelUsage;
    std::shared_ptr<const ModelUsage> usage;
};
struct PyUsage {
    using Core = Usage;
    std::shared_ptr<const Usage> usage;
};
struct PyFileChange {
    using Core = FileChange;
    std::shared_ptr<const FileChange> change;
};
struct PyRunResult {
    using Core = Outcome;
    std::shared_ptr<const Outcome> outcome;
};
struct PyOutcome {
    std::shared_ptr<const RunReport> report;
};
struct PyError {
    std::shared_ptr<const RunError> error;
};
// A merged group event; `index` is already the request's position in the caller's list.
struct PyRunEvent {
    GroupEvent event;
};
// A group result; `index` is the request's position in the caller's list.
struct PyGroupResult {
    std::shared_ptr<const GroupResult> result;
    uint32_t index = 0;
};

// The report of a run that never started: the empty outcome paired with `error`.
std::shared_ptr<const RunReport> unstarted_report(RunError error);

// A new PyError object, or None. For every binding that carries a RunError, the account
// functions included.
pybind11::object to_py_error(const std::optional<RunError>& error);
pybind11::object to_py_error(std::shared_ptr<const RunError> error);

// A new list of PyEvent values, one per event.
pybind11::list events_to_py_list(const EventList& events);

// PyEvent, PyItem, PyModelUsage, PyUsage, PyFileChange, in that order.
void register_event_classes(pybind11::module_& module);
// PyRunResult, PyOutcome, PyError, in that order.
void register_result_classes(pybind11::module_& module);
// PyRunEvent, PyGroupResult, in that order.
void register_group_value_classes(pybind11::module_& module);

}  // namespace velquin::python

// pybind11 converts the plain-type values through these: every file that casts one must
// see them, so they live beside the structs. The names are what pybind11's error messages
// show for an argument of that type, as they did for the pybind11 classes.
namespace pybind11::detail {

template <>
struct type_caster<velquin::python::PyEvent> : velquin::python::PlainTypeCaster<velquin::python::PyEvent> {
    static constexpr auto name = const_name("_velquin.PyEvent");
};
template <>
struct type_caster<velquin::python::PyItem> : velquin::python::PlainTypeCaster<velquin::python::PyItem> {
    static constexpr auto name = const_name("_velquin.PyItem");
};
template <>
struct type_caster<velquin::python::PyModelUsage>
    : velquin::python::PlainTypeCaster<velquin::python::PyModelUsage> {
    static constexpr auto name = const_name("_velquin.PyModelUsage");
};
template <>
struct type_caster<velquin::python::PyUsage> : velquin::python::PlainTypeCaster<velquin::python::PyUsage> {
    static constexpr auto name = const_name("_velquin.PyUsage");
};
template <>
struct type_caster<velquin::python::PyFileChange>
    : velquin::python::PlainTypeCaster<velquin::python::PyFileChange> {
    static constexpr auto name = const_name("_velquin.PyFileChange");
};
template <>
struct type_caster<velquin::python::PyRunEvent>
    : velquin::python::PlainTypeCaster<velquin::python::PyRunEvent> {
    static constexpr auto name = const_name("_velquin.PyRunEvent");
};

}  // namespace pybind11::detail
