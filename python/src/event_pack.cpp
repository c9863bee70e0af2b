#include "python/src/event_pack.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/events/event_log.h"
#include "python/src/conversion.h"
#include "python/src/interpreter_lock.h"
#include "python/src/pack_codec.h"
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

using namespace pack;

// The layout, all numbers as LEB128 varints (signed ones zigzag-encoded), doubles as 8
// little-endian bytes:
//
//   buffer  := magic "VQE2", count, event * count
//   event   := tag (payload index, +0x80 when a type text follows), [type text],
//              run id (same-or-text), thread id (same-or-text), raw text, payload
//   payload := thread.started: thread id (same-or-text against the event's thread id)
//              turn.completed: usage;  turn.failed: usage, error (event text)
//              item.started / item.completed / item.delta: item;  error: message (event text)
//   usage, item    := the fields of PyUsage and PyItem in the order of their tables
//                     (value_fields.h), each by its member's type (pack_codec.h): texts as
//                     event texts, integers signed, doubles as 8 bytes, optionals as a
//                     presence byte and the value, lists as a count and the elements, maps
//                     as a count and name (text) and value pairs, nested values by their
//                     own tables
//   text           := length, bytes
//   same-or-text   := 0 for "the same as before", else length + 1 and the bytes: every
//                     event of a run repeats its run id and thread id
//   event text     := length * 2 + 1, offset into the event's raw line (a slice of it, the
//                     usual case for item texts), or length * 2 and the bytes
constexpr std::string_view kMagic = "VQE2";
// The payload index of OtherEvent: the one payload with no type text of its own.
constexpr size_t kOtherEventIndex = 7;
static_assert(std::is_same_v<std::variant_alternative_t<kOtherEventIndex, EventPayload>, OtherEvent>);
constexpr uint8_t kTypeFollows = 0x80;
// The fewest bytes an event takes: counts above what the rest of the buffer could hold are
// refused before anything is reserved for them.
constexpr size_t kMinEventBytes = 4;

// ---- Writing ------------------------------------------------------------------------------

struct Previous {
    std::string_view run_id;
    std::string_view thread_id;
};

void write_event(PackWriter& w, const EventValue& event, Previous& previous) {
    const size_t index = event.payload.index();
    const char* standard = standard_event_type(event.payload);
    const bool type_follows = standard == nullptr || event.type != standard;
    w.byte(static_cast<uint8_t>(index | (type_follows ? kTypeFollows : 0)));
    if (type_follows) w.text(event.type);
    w.same_or_text(event.run_id, previous.run_id);
    w.same_or_text(event.thread_id, previous.thread_id);
    previous = {event.run_id, event.thread_id};
    w.text(event.raw);
    std::string_view raw = event.raw;
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, ThreadStarted>) {
                w.same_or_text(payload.thread_id, event.thread_id);
            } else if constexpr (std::is_same_v<P, TurnCompleted>) {
                write_member(w, payload.usage, raw);
            } else if constexpr (std::is_same_v<P, TurnFailed>) {
                write_member(w, payload.usage, raw);
                w.event_text(payload.error, raw);
            } else if constexpr (std::is_same_v<P, ItemStarted> || std::is_same_v<P, ItemCompleted> ||
                                 std::is_same_v<P, ItemDelta>) {
                write_member(w, payload.item, raw);
            } else if constexpr (std::is_same_v<P, ErrorEvent>) {
                w.event_text(payload.message, raw);
            }
        },
        event.payload);
}

std::string pack(const std::vector<EventPtr>& events) {
    std::string out;
    size_t estimate = kMagic.size() + 10;
    for (const EventPtr& event : events) estimate += event->text(EventField::Raw).bytes.size() + 48;
    out.reserve(estimate);
    out.append(kMagic);
    PackWriter w(out);
    w.unsigned_number(events.size());
    Previous previous;
    // `previous` views the ids of the last value written, which must outlive it.
    EventValue previous_value;
    for (const EventPtr& event : events) {
        EventValue value = to_value(*event);
        write_event(w, value, previous);
        previous_value = std::move(value);
    }
    return out;
}

// ---- Reading ------------------------------------------------------------------------------

SharedText same_or_text(PackReader& r, const SharedText& same) {
    uint64_t header = r.unsigned_number();
    if (header == 0) return same;
    return SharedText(r.bytes(header - 1));
}

EventPayload read_payload(PackReader& r, size_t index, const EventValue& event) {
    EventTexts texts(r, event.raw);
    switch (index) {
        case 0: return ThreadStarted{same_or_text(r, event.thread_id).str()};
        case 1: return TurnStarted{};
        case 2: return TurnCompleted{read_member<Usage>(r, texts)};
        case 3: {
            Usage usage = read_member<Usage>(r, texts);
            return TurnFailed{std::move(usage), texts.plain()};
        }
        case 4: return ItemStarted{read_member<Item>(r, texts)};
        case 5: return ItemCompleted{read_member<Item>(r, texts)};
        case 6: return ErrorEvent{texts.plain()};
        case 7: return OtherEvent{};
        case 8: return ItemDelta{read_member<Item>(r, texts)};
    }
    r.fail("unknown event kind " + std::to_string(index));
}

struct Last {
    SharedText run_id;
    SharedText thread_id;
};

EventPtr read_event(PackReader& r, Last& last) {
    const uint8_t tag = r.byte();
    const size_t index = tag & ~kTypeFollows;
    if (index >= std::variant_size_v<EventPayload>) r.fail("unknown event kind " + std::to_string(index));
    auto event = std::make_unique<EventValue>();
    if (tag & kTypeFollows) {
        event->type = std::string(r.text());
    } else if (index == kOtherEventIndex) {
        // Only the standard payloads may leave their type out.
        r.fail("an event of another type without its type text");
    }
    event->run_id = same_or_text(r, last.run_id);
    event->thread_id = same_or_text(r, last.thread_id);
    last = {event->run_id, event->thread_id};
    std::string_view raw = r.text();
    if (!raw.empty()) event->raw = SharedText(raw);
    event->payload = read_payload(r, index, *event);
    if (!(tag & kTypeFollows)) event->type = standard_event_type(event->payload);
    return store_event(*event);
}

std::vector<EventPtr> unpack(std::string_view data) {
    PackReader r(data);
    if (r.bytes(std::min(kMagic.size(), data.size())) != kMagic) r.fail("not an event buffer");
    size_t count = r.count(kMinEventBytes);
    std::vector<EventPtr> events;
    events.reserve(count);
    Last last;
    for (size_t i = 0; i < count; ++i) events.push_back(read_event(r, last));
    if (!r.at_end()) r.fail("bytes after the last event");
    return events;
}

// ---- The Python entry points ------------------------------------------------------------

py::bytes pack_events(py::handle sequence) {
    py::object items = py::reinterpret_steal<py::object>(
        PySequence_Fast(sequence.ptr(), "_pack_events expects a sequence of PyEvent"));
    if (!items) throw py::error_already_set();
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** elements = PySequence_Fast_ITEMS(items.ptr());
    std::vector<EventPtr> events;
    events.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::handle element(elements[i]);
        if (!PlainType<PyEvent>::holds(element)) {
            throw py::type_error("_pack_events: element " + std::to_string(i) + " is a " +
                                 std::string(py::str(py::type::handle_of(element).attr("__name__"))) +
                                 ", not a PyEvent");
        }
        events.push_back(PlainType<PyEvent>::held(element.ptr()).event);
    }
    std::string packed;
    {
        // The events are immutable and held by `events`: no Python object is touched here.
        InterpreterLockReleased released;
        packed = pack(events);
    }
    return py::bytes(packed);
}

py::list unpack_events(py::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::vector<EventPtr> events;
    std::optional<std::string> malformed;
    {
        InterpreterLockReleased released;
        try {
            events = unpack({static_cast<const char*>(view.buf), static_cast<size_t>(view.len)});
        } catch (const MalformedBuffer& error) {
            malformed = error.what();
        }
    }
    PyBuffer_Release(&view);
    if (malformed) throw py::value_error(*malformed);
    return to_py_list(events.size(), [&](size_t i) { return PyEvent{std::move(events[i])}; });
}

}  // namespace

void register_event_pack(py::module_& module) {
    module.def("_pack_events", pack_events, py::arg("events"),
               "_pack_events(events)\n--\n\n"
               "The events (a sequence of PyEvent) as one compact buffer for `_unpack_events`.");
    module.def("_unpack_events", unpack_events, py::arg("data"),
               "_unpack_events(data)\n--\n\n"
               "The events packed by `_pack_events`, as new PyEvent values; ValueError when "
               "`data` is not a whole, well-formed buffer.");
}

}  // namespace velquin::python
