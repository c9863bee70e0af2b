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
#include "python/src/value_classes.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

// The layout, all numbers as LEB128 varints (signed ones zigzag-encoded), doubles as 8
// little-endian bytes:
//
//   buffer  := magic "VQE1", count, event * count
//   event   := tag (payload index, +0x80 when a type text follows), [type text],
//              run id (same-or-text), thread id (same-or-text), raw text, payload
//   payload := thread.started: thread id (same-or-text against the event's thread id)
//              turn.completed: usage;  turn.failed: usage, error (event text)
//              item.started / item.completed: item;  error: message (event text)
//   text           := length, bytes
//   same-or-text   := 0 for "the same as before", else length + 1 and the bytes: every
//                     event of a run repeats its run id and thread id
//   event text     := length * 2 + 1, offset into the event's raw line (a slice of it, the
//                     usual case for item texts), or length * 2 and the bytes
constexpr std::string_view kMagic = "VQE1";
constexpr uint8_t kTypeFollows = 0x80;
// The fewest bytes an event, a list element or a map entry takes: counts above what the
// rest of the buffer could hold are refused before anything is reserved for them.
constexpr size_t kMinEventBytes = 4;
constexpr size_t kMinElementBytes = 1;

class MalformedBuffer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Writing ------------------------------------------------------------------------------

bool lies_within(std::string_view part, std::string_view whole) {
    if (part.empty() || whole.empty()) return false;
    std::less_equal<const char*> at_most;
    return at_most(whole.data(), part.data()) &&
           at_most(part.data() + part.size(), whole.data() + whole.size());
}

class PackWriter {
public:
    explicit PackWriter(std::string& out) : out_(out) {}

    void byte(uint8_t value) { out_.push_back(static_cast<char>(value)); }

    void unsigned_number(uint64_t value) {
        while (value >= 0x80) {
            byte(static_cast<uint8_t>(value | 0x80));
            value >>= 7;
        }
        byte(static_cast<uint8_t>(value));
    }

    void signed_number(int64_t value) {
        auto bits = static_cast<uint64_t>(value);
        unsigned_number((bits << 1) ^ (value < 0 ? ~uint64_t{0} : 0));
    }

    void real(double value) {
        auto bits = std::bit_cast<uint64_t>(value);
        for (int shift = 0; shift < 64; shift += 8) byte(static_cast<uint8_t>(bits >> shift));
    }

    void text(std::string_view value) {
        unsigned_number(value.size());
        out_.append(value);
    }

    void same_or_text(std::string_view value, std::string_view same) {
        if (value == same) {
            unsigned_number(0);
            return;
        }
        unsigned_number(uint64_t{value.size()} + 1);
        out_.append(value);
    }

    void event_text(std::string_view value, std::string_view raw) {
        if (lies_within(value, raw)) {
            unsigned_number(uint64_t{value.size()} * 2 + 1);
            unsigned_number(static_cast<uint64_t>(value.data() - raw.data()));
            return;
        }
        unsigned_number(uint64_t{value.size()} * 2);
        out_.append(value);
    }

private:
    std::string& out_;
};

void write_usage(PackWriter& w, const Usage& usage) {
    for (int64_t number : {usage.input_tokens, usage.cached_input_tokens,
                           usage.cache_creation_input_tokens, usage.output_tokens,
                           usage.reasoning_output_tokens, usage.total_tokens}) {
        w.signed_number(number);
    }
    w.real(usage.total_cost_usd);
    w.unsigned_number(usage.model_usage.size());
    for (const auto& [name, model] : usage.model_usage) {
        w.text(name);
        for (int64_t number : {model.input_tokens, model.output_tokens,
                               model.cache_read_input_tokens, model.cache_creation_input_tokens,
                               model.web_search_requests, model.context_window,
                               model.max_output_tokens}) {
            w.signed_number(number);
        }
        w.real(model.cost_usd);
    }
}

void write_item(PackWriter& w, const Item& item, std::string_view raw) {
    for (const SharedText* text : {&item.id, &item.type, &item.status, &item.text, &item.message,
                                   &item.command, &item.aggregated_output}) {
        w.event_text(*text, raw);
    }
    w.byte(item.exit_code ? 1 : 0);
    if (item.exit_code) w.signed_number(*item.exit_code);
    w.event_text(item.raw, raw);
    w.unsigned_number(item.changes.size());
    for (const FileChange& change : item.changes) {
        w.event_text(change.path, raw);
        w.event_text(change.kind, raw);
    }
    w.event_text(item.tool, raw);
    w.event_text(item.sender_thread_id, raw);
    w.unsigned_number(item.receiver_thread_ids.size());
    for (const std::string& receiver : item.receiver_thread_ids) w.event_text(receiver, raw);
}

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
                write_usage(w, payload.usage);
            } else if constexpr (std::is_same_v<P, TurnFailed>) {
                write_usage(w, payload.usage);
                w.event_text(payload.error, raw);
            } else if constexpr (std::is_same_v<P, ItemStarted> || std::is_same_v<P, ItemCompleted>) {
                write_item(w, payload.item, raw);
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

class PackReader {
public:
    explicit PackReader(std::string_view data) : data_(data) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw MalformedBuffer("malformed event buffer at byte " + std::to_string(position_) + " of " +
                              std::to_string(data_.size()) + ": " + what);
    }

    size_t left() const { return data_.size() - position_; }

    uint8_t byte() {
        if (left() < 1) fail("truncated");
        return static_cast<uint8_t>(data_[position_++]);
    }

    uint64_t unsigned_number() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t part = byte();
            // The tenth byte holds only the top bit of a 64-bit number.
            if (shift == 63 && part > 1) fail("number out of range");
            value |= uint64_t{part & 0x7Fu} << shift;
            if (!(part & 0x80)) return value;
        }
        fail("number out of range");
    }

    int64_t signed_number() {
        uint64_t bits = unsigned_number();
        return static_cast<int64_t>((bits >> 1) ^ (~(bits & 1) + 1));
    }

    template <class Integer>
    Integer integer() {
        int64_t value = signed_number();
        if (value < std::numeric_limits<Integer>::min() || value > std::numeric_limits<Integer>::max()) {
            fail("number out of range");
        }
        return static_cast<Integer>(value);
    }

    double real() {
        std::string_view eight = bytes(8);
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>(eight[static_cast<size_t>(i)]);
        return std::bit_cast<double>(bits);
    }

    std::string_view bytes(uint64_t count) {
        if (count > left()) fail("truncated");
        std::string_view part = data_.substr(position_, static_cast<size_t>(count));
        position_ += static_cast<size_t>(count);
        return part;
    }

    std::string_view text() { return bytes(unsigned_number()); }

    // A count of things that take at least `min_bytes` each: never more than the rest of
    // the buffer can hold, so that a corrupted count cannot make us reserve gigabytes.
    size_t count(size_t min_bytes) {
        uint64_t value = unsigned_number();
        if (value > left() / min_bytes) fail("count exceeds the buffer");
        return static_cast<size_t>(value);
    }

    bool at_end() const { return position_ == data_.size(); }

private:
    std::string_view data_;
    size_t position_ = 0;
};

// Reads the texts of one event: slices of its raw line share the line's buffer.
class EventTexts {
public:
    EventTexts(PackReader& r, const SharedText& raw) : r_(r), raw_(raw) {}

    SharedText shared() {
        uint64_t header = r_.unsigned_number();
        uint64_t length = header >> 1;
        if (header & 1) {
            uint64_t offset = r_.unsigned_number();
            if (offset > raw_.size() || length > raw_.size() - offset) r_.fail("slice outside the raw line");
            return raw_.slice(raw_.view().substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
        }
        if (length == 0) return SharedText();
        return SharedText(r_.bytes(length));
    }

    std::string plain() {
        uint64_t header = r_.unsigned_number();
        uint64_t length = header >> 1;
        if (header & 1) {
            uint64_t offset = r_.unsigned_number();
            if (offset > raw_.size() || length > raw_.size() - offset) r_.fail("slice outside the raw line");
            return std::string(raw_.view().substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
        }
        return std::string(r_.bytes(length));
    }

private:
    PackReader& r_;
    const SharedText& raw_;
};

// A run id or thread id: the previous one again (sharing its buffer), or a new text.
SharedText same_or_text(PackReader& r, const SharedText& same) {
    uint64_t header = r.unsigned_number();
    if (header == 0) return same;
    return SharedText(r.bytes(header - 1));
}

Usage read_usage(PackReader& r) {
    Usage usage;
    for (int64_t* number : {&usage.input_tokens, &usage.cached_input_tokens,
                            &usage.cache_creation_input_tokens, &usage.output_tokens,
                            &usage.reasoning_output_tokens, &usage.total_tokens}) {
        *number = r.signed_number();
    }
    usage.total_cost_usd = r.real();
    size_t models = r.count(kMinElementBytes);
    for (size_t i = 0; i < models; ++i) {
        std::string name(r.text());
        ModelUsage model;
        for (int64_t* number : {&model.input_tokens, &model.output_tokens,
                                &model.cache_read_input_tokens, &model.cache_creation_input_tokens,
                                &model.web_search_requests, &model.context_window,
                                &model.max_output_tokens}) {
            *number = r.signed_number();
        }
        model.cost_usd = r.real();
        if (!usage.model_usage.emplace(std::move(name), model).second) r.fail("model named twice");
    }
    return usage;
}

Item read_item(PackReader& r, EventTexts& texts) {
    Item item;
    item.id = texts.shared();
    item.type = texts.shared();
    item.kind = classify_item_type(item.type);
    // Known types share the one text the decoders use too.
    if (item.kind != ItemType::Other) item.type = item_type_text(item.kind);
    for (SharedText* text : {&item.status, &item.text, &item.message, &item.command,
                             &item.aggregated_output}) {
        *text = texts.shared();
    }
    switch (r.byte()) {
        case 0: break;
        case 1: item.exit_code = r.integer<int32_t>(); break;
        default: r.fail("bad exit code flag");
    }
    item.raw = texts.shared();
    size_t changes = r.count(2 * kMinElementBytes);
    item.changes.reserve(changes);
    for (size_t i = 0; i < changes; ++i) {
        FileChange change;
        change.path = texts.plain();
        change.kind = texts.plain();
        item.changes.push_back(std::move(change));
    }
    item.tool = texts.shared();
    item.sender_thread_id = texts.shared();
    size_t receivers = r.count(kMinElementBytes);
    item.receiver_thread_ids.reserve(receivers);
    for (size_t i = 0; i < receivers; ++i) item.receiver_thread_ids.push_back(texts.plain());
    return item;
}

EventPayload read_payload(PackReader& r, size_t index, const EventValue& event) {
    EventTexts texts(r, event.raw);
    switch (index) {
        case 0: return ThreadStarted{same_or_text(r, event.thread_id).str()};
        case 1: return TurnStarted{};
        case 2: return TurnCompleted{read_usage(r)};
        case 3: {
            Usage usage = read_usage(r);
            return TurnFailed{std::move(usage), texts.plain()};
        }
        case 4: return ItemStarted{read_item(r, texts)};
        case 5: return ItemCompleted{read_item(r, texts)};
        case 6: return ErrorEvent{texts.plain()};
        case 7: return OtherEvent{};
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
    } else if (index == std::variant_size_v<EventPayload> - 1) {
        // Only the standard payloads may leave their type out; OtherEvent is the last.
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
