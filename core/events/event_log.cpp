#include "core/events/event_log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <variant>

#include "core/text/text_span.h"

namespace velquin {
namespace {

EventKind kind_of(const EventPayload& payload) { return static_cast<EventKind>(payload.index()); }

// Every text a value may copy into a chunk, for reserving room.
size_t value_text_bytes(const EventValue& value) {
    size_t bytes = value.type.size() + value.run_id.size() + value.thread_id.size() + value.raw.size();
    if (const Item* item = value.item()) {
#define VELQUIN_ITEM_TEXT_SIZE(name, slot, doc) bytes += item->name.size();
        VELQUIN_ITEM_FIELDS(VELQUIN_ITEM_TEXT_SIZE, VELQUIN_ITEM_SKIP_OTHER)
#undef VELQUIN_ITEM_TEXT_SIZE
    }
    if (const std::string* error = value.error()) bytes += error->size();
    if (auto* started = std::get_if<ThreadStarted>(&value.payload)) bytes += started->thread_id.size();
    return bytes;
}

}  // namespace

void EventRecordBuilder::set_text(EventField field, std::string_view inside_chunk, bool escaped) {
    // The standard kinds' type texts are known; the chunk holds the run id.
    if (field == EventField::RunId) return;
    if (field == EventField::Type && record_.kind_ != EventKind::Other) return;
    const size_t index = Event::slot(field);
    record_.texts_[index] = text_ref(record_.base_, inside_chunk);
    const uint16_t bit = static_cast<uint16_t>(1u << index);
    record_.flags_ = escaped ? (record_.flags_ | bit) : (record_.flags_ & ~bit);
}

void EventRecordBuilder::write_narrow(Event& target, size_t slots_with_text) const {
    if (record_.base_ != narrow_texts(target, slots_with_text)) {
        throw std::logic_error("a narrow record's texts must follow its table");
    }
    uint32_t present = 0;
    size_t index = 0;
    auto* table = reinterpret_cast<unsigned char*>(target.texts_.data());
    for (size_t slot = 0; slot < kEventSlotCount; ++slot) {
        const TextRef ref = record_.texts_[slot];
        if (ref.size == 0) continue;
        if (index == slots_with_text || ref.offset > UINT16_MAX || ref.size > UINT16_MAX) {
            throw std::logic_error("a record does not fit its narrow form");
        }
        const Event::NarrowRef narrow{static_cast<uint16_t>(ref.offset), static_cast<uint16_t>(ref.size)};
        std::memcpy(table + Event::narrow_table_bytes(index++), &narrow, sizeof narrow);
        present |= 1u << slot;
    }
    std::memcpy(table, &present, Event::kNarrowMaskBytes);
    target.base_ = record_.base_;
    target.extras_ = record_.extras_;
    target.exit_code_ = record_.exit_code_;
    target.flags_ = record_.flags_ | Event::kNarrow;
    target.kind_ = record_.kind_;
    target.item_kind_ = record_.item_kind_;
}

void EventLog::start_chunk(size_t bytes) {
    chunk_ = std::make_shared<EventChunk>(std::max(chunk_bytes_, bytes));
    chunk_->set_run_id(copy_text(run_id_));
    thread_id_copy_ = copy_text(thread_id_);
}

void EventLog::ensure_room(size_t text_bytes, size_t records) {
    // The thread id may need copying into the chunk; a new chunk needs the run id too.
    text_bytes += thread_id_.size();
    if (chunk_ && chunk_->fits(text_bytes, records)) return;
    // A line larger than a chunk gets a chunk of its own size.
    start_chunk(EventChunk::bytes_for(text_bytes + run_id_.size(), records));
}

void EventLog::count_stored(size_t line_bytes, size_t records) {
    // Each line counts the same whatever its size, and recent lines the most: one huge
    // line must not make the log expect huge lines from then on.
    if (line_bytes == 0) return;
    const double ratio = static_cast<double>(records * sizeof(Event)) / static_cast<double>(line_bytes);
    record_bytes_per_line_byte_ += (ratio - record_bytes_per_line_byte_) / 8;
}

// Bytes no record will ever point into, such as the first part of a line that was moved
// on to another chunk while it was read: whole pages of them are given back to the
// system. Otherwise a long line that began in a chunk holding earlier events would keep
// the part read there resident for as long as those events live.
void EventLog::discard_pages(std::string_view dead) {
    constexpr size_t kWorthIt = 64 * 1024;
    if (dead.size() < kWorthIt) return;
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(dead.data());
    const uintptr_t first_page = (begin + page - 1) / page * page;
    const uintptr_t end_page = (begin + dead.size()) / page * page;
    if (end_page > first_page) {
        ::madvise(reinterpret_cast<void*>(first_page), end_page - first_page, MADV_DONTNEED);
    }
}

// How much of the current chunk's free room a read may fill: the rest is left for the
// records of the lines it brings, at the rate of recent lines, and for a copy of the
// thread id.
size_t EventLog::suggested_read_bytes() const {
    const size_t free = chunk_->free_bytes();
    const size_t reserved = thread_id_.size() + sizeof(Event);
    if (free <= reserved) return 0;
    return static_cast<size_t>(static_cast<double>(free - reserved) / (1.0 + record_bytes_per_line_byte_));
}

EventLog::ReadRoom EventLog::read_room(std::string_view pending, size_t min_free, size_t max_free) {
    // Beyond what is read, the chunk needs room for the record of the line being read
    // and perhaps a copy of the thread id.
    const size_t reserve = sizeof(Event) + thread_id_.size();
    // Reading goes on in place while the unfinished line is the last text of the chunk.
    const bool at_end = chunk_ && (pending.empty() || (chunk_->holds_text(pending) &&
                                                       pending.data() + pending.size() == chunk_->texts_end()));
    if (!at_end || chunk_->free_bytes() < min_free + reserve) {
        if (!chunk_ || chunk_->free_bytes() < pending.size() + min_free + reserve) {
            // Twice what is needed: a long line moves to chunks growing geometrically,
            // so it is read in linear time. Never more than the longest line needs.
            const size_t needed = pending.size() + min_free;
            const size_t room = std::min(2 * needed, std::max(needed, longest_line_ + 1));
            start_chunk(EventChunk::bytes_for(run_id_.size() + thread_id_.size() + room + reserve, 0));
        }
        const std::string_view moved = copy_text(pending);
        discard_pages(pending);
        pending = moved;
    }
    char* start = chunk_->texts_end() - pending.size();
    const size_t most = chunk_->free_bytes() - reserve;
    const size_t free = std::min({std::max(suggested_read_bytes(), min_free), max_free, most});
    return ReadRoom{chunk_, std::span<char>(start, pending.size() + free)};
}

std::string_view EventLog::store_line(std::string_view line, size_t records, size_t extra_text) {
    count_stored(line.size(), records);
    // Read into this chunk: it stays where it is.
    if (chunk_ && chunk_->holds_text(line) && chunk_->fits(extra_text + thread_id_.size(), records)) {
        return line;
    }
    ensure_room(line.size() + extra_text, records);
    return copy_text(line);
}

std::string_view EventLog::copy_text(std::string_view text) {
    if (text.empty()) return {};
    char* copy = chunk_->take_text(text.size());
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
}

std::string_view EventLog::thread_id_in_chunk() {
    if (thread_id_copy_.empty()) thread_id_copy_ = copy_text(thread_id_);
    return thread_id_copy_;
}

const Event& EventLog::append(EventRecordBuilder& builder) {
    const Event& record = builder.record();
    if (record.kind() == EventKind::ThreadStarted) {
        thread_id_ = record.str(EventField::ThreadId);
        thread_id_copy_ = {};
    } else if (record.text(EventField::ThreadId).empty()) {
        builder.set_text(EventField::ThreadId, thread_id_in_chunk());
    }
    // A chunk is kept from its first record on: one that only held part of a long line
    // while it was read is not.
    if (keep_events_ && (chunks_.empty() || chunks_.back() != chunk_)) chunks_.push_back(chunk_);
    return chunk_->add_record(record);
}

void EventLog::store_value(const EventValue& value, std::string_view source, std::string_view stored) {
    // A text of the value that is a slice of its line points into the stored line.
    auto place = [&](std::string_view text) -> std::string_view {
        if (lies_within(text, source)) return stored.substr(text.data() - source.data(), text.size());
        return copy_text(text);
    };
    EventRecordBuilder builder = new_record();
    builder.set_kind(kind_of(value.payload));
    builder.set_text(EventField::Type, place(value.type));
    builder.set_text(EventField::Raw, stored);
    if (auto* started = std::get_if<ThreadStarted>(&value.payload)) {
        builder.set_text(EventField::ThreadId, place(started->thread_id));
    } else {
        builder.set_text(EventField::ThreadId, place(value.thread_id));
    }
    if (const std::string* error = value.error()) builder.set_text(EventField::Error, copy_text(*error));
    if (const Item* item = value.item()) {
        builder.set_item_kind(item->kind);
#define VELQUIN_ITEM_TEXT_SET(name, slot, doc) builder.set_text(EventField::slot, place(item->name.view()));
        VELQUIN_ITEM_FIELDS(VELQUIN_ITEM_TEXT_SET, VELQUIN_ITEM_SKIP_OTHER)
#undef VELQUIN_ITEM_TEXT_SET
        if (item->exit_code) builder.set_exit_code(*item->exit_code);
        if (!item->changes.empty() || !item->receiver_thread_ids.empty()) {
            EventExtras& extras = new_extras();
            extras.changes = item->changes;
            extras.receiver_thread_ids = item->receiver_thread_ids;
            builder.set_extras(extras);
        }
    }
    if (const Usage* usage = value.usage()) {
        EventExtras& extras = new_extras();
        extras.usage = *usage;
        builder.set_extras(extras);
    }
    append(builder);
}

RecordRange EventLog::append_values(std::span<const EventValue> values) {
    if (values.empty()) return {};
    size_t text_bytes = 0;
    for (const EventValue& value : values) text_bytes += value_text_bytes(value) + thread_id_.size();
    count_stored(values.front().raw.size(), values.size());
    ensure_room(text_bytes, values.size());
    const size_t first = chunk_->events().size();
    std::string_view source;
    std::string_view stored;
    for (const EventValue& value : values) {
        // The events of one line share it: store it once.
        if (value.raw.view() != source || value.raw.data() != source.data()) {
            source = value.raw.view();
            stored = chunk_->holds_text(source) ? source : copy_text(source);
        }
        store_value(value, source, stored);
    }
    return chunk_->events().from(first);
}

EventList EventLog::to_list() const {
    EventList list;
    for (const EventChunkPtr& chunk : chunks_) list.append_chunk(chunk);
    return list;
}

EventPtr store_event(const EventValue& value) {
    EventLog log(value.run_id.str(), true, 0);
    auto stored = log.append_values(std::span<const EventValue>(&value, 1));
    return EventPtr(log.current_chunk(), &stored.front());
}

namespace {

// The texts a record refers to, with the field of each.
template <class Visit>
void for_each_stored_text(const Event& event, Visit visit) {
    for (size_t index = 0; index < static_cast<size_t>(EventField::RunId); ++index) {
        const auto field = static_cast<EventField>(index);
        // The standard kinds' type texts are not stored; only they have an error text.
        if (field == EventField::Type && event.kind() != EventKind::Other) continue;
        if (field == EventField::Error && !event.has_error()) continue;
        const StoredText text = event.text(field);
        if (!text.empty()) visit(field, text);
    }
}

// What an allocation with trailing bytes asks for, and where they start once made.
struct TrailingBytes {
    size_t size = 0;
    char* start = nullptr;
};

// An allocator that adds trailing bytes to the block it takes: std::allocate_shared with
// it puts the shared pointer's counts, the object and the object's texts in one block of
// the heap. It keeps one pointer, which the count block stores, to the request of the
// one allocation it makes; freeing needs nothing of it.
template <class T>
struct WithTrailingBytes {
    using value_type = T;

    explicit WithTrailingBytes(TrailingBytes* request) : request(request) {}
    template <class U>
    WithTrailingBytes(const WithTrailingBytes<U>& other) : request(other.request) {}

    T* allocate(size_t count) {
        // operator new aligns for any type, and a block of T ends aligned for T.
        char* block = static_cast<char*>(::operator new(count * sizeof(T) + request->size));
        request->start = block + count * sizeof(T);
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* block, size_t) { ::operator delete(block); }
    template <class U>
    bool operator==(const WithTrailingBytes<U>&) const {
        return true;  // any of them frees what another took
    }

    TrailingBytes* request;
};

// A copied event and, in the same block, its texts (a chunk header first): after the
// record, or from inside it on in the record's narrow form. A reader may hold such events
// by the thousand, and a chunk object, a byte block and a count block apiece cost more
// than a short line itself.
struct LoneEvent {
    LoneEvent() = default;
    LoneEvent(const LoneEvent&) = delete;
    LoneEvent& operator=(const LoneEvent&) = delete;
    // The record owns its extras, if it has any.
    ~LoneEvent() { delete EventRecordBuilder::extras_of(record); }

    Event record;
};

// Appends texts to a block sized for them.
class TextWriter {
public:
    explicit TextWriter(char* end) : end_(end) {}
    std::string_view copy(std::string_view text) {
        if (text.empty()) return {};
        char* stored = end_;
        std::memcpy(stored, text.data(), text.size());
        end_ += text.size();
        return {stored, text.size()};
    }

private:
    char* end_;
};

}  // namespace

EventPtr copy_event_alone(const Event& event) {
    const std::string_view run_id = event.text(EventField::RunId).bytes;
    const std::string_view raw = event.text(EventField::Raw).bytes;
    // Most texts are slices of the raw line, which is copied once.
    size_t text_bytes = sizeof(ChunkHeader) + run_id.size() + raw.size();
    size_t slots_with_text = 0;
    for_each_stored_text(event, [&](EventField, const StoredText& text) {
        ++slots_with_text;
        if (!lies_within(text.bytes, raw)) text_bytes += text.bytes.size();
    });
    // The narrow form's texts start inside the record and run on past it.
    const bool narrow = text_bytes <= UINT16_MAX;
    const size_t room_inside = narrow ? EventRecordBuilder::narrow_room(slots_with_text) : 0;
    TrailingBytes trailing{text_bytes > room_inside ? text_bytes - room_inside : 0};
    auto lone = std::allocate_shared<LoneEvent>(WithTrailingBytes<LoneEvent>(&trailing));
    char* const base = narrow ? EventRecordBuilder::narrow_texts(lone->record, slots_with_text) : trailing.start;
    auto* header = new (base) ChunkHeader{};
    TextWriter writer(base + sizeof(ChunkHeader));
    header->run_id = text_ref(base, writer.copy(run_id));
    const std::string_view stored_raw = writer.copy(raw);
    EventRecordBuilder builder(event, base);
    for_each_stored_text(event, [&](EventField field, const StoredText& text) {
        const std::string_view stored = lies_within(text.bytes, raw)
                                            ? stored_raw.substr(text.bytes.data() - raw.data(), text.bytes.size())
                                            : writer.copy(text.bytes);
        builder.set_text(field, stored, text.escaped);
    });
    std::unique_ptr<EventExtras> extras;
    if (const EventExtras* original = EventRecordBuilder::extras_of(event)) {
        extras = std::make_unique<EventExtras>(*original);
        builder.set_extras(*extras);
    }
    if (narrow) {
        builder.write_narrow(lone->record, slots_with_text);
    } else {
        lone->record = builder.record();
    }
    static_cast<void>(extras.release());  // the record owns them now
    const Event* record = &lone->record;
    return EventPtr(std::move(lone), record);
}

}  // namespace velquin
