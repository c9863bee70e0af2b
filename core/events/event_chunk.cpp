#include "core/events/event_chunk.h"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "core/text/text_span.h"

namespace velquin {

static_assert(std::is_trivially_copyable_v<Event> && std::is_trivially_destructible_v<Event>,
              "records are copied into raw chunk memory and never destroyed");

namespace {
// Records point at their texts with 32-bit offsets.
constexpr size_t kLargestChunk = std::numeric_limits<uint32_t>::max();

size_t checked_capacity(size_t capacity) {
    if (capacity > kLargestChunk) throw std::length_error("event chunk too large");
    if (capacity < sizeof(ChunkHeader)) throw std::length_error("event chunk too small");
    return capacity;
}
}  // namespace

EventChunk::EventChunk(size_t capacity)
    : bytes_(static_cast<char*>(
          ::operator new(checked_capacity(capacity), std::align_val_t{alignof(Event)}))),
      capacity_(capacity),
      texts_end_(sizeof(ChunkHeader)),
      records_begin_(capacity - capacity % alignof(Event)),
      records_top_(records_begin_) {
    new (bytes_) ChunkHeader{};
}

EventChunk::~EventChunk() { ::operator delete(bytes_, std::align_val_t{alignof(Event)}); }

size_t EventChunk::bytes_for(size_t text_bytes, size_t records) {
    // The records' end is the capacity rounded down to their alignment.
    const size_t bytes = sizeof(ChunkHeader) + text_bytes + records * sizeof(Event);
    return (bytes + alignof(Event) - 1) / alignof(Event) * alignof(Event);
}

RecordRange EventChunk::events() const {
    const size_t count = (records_top_ - records_begin_) / sizeof(Event);
    return {reinterpret_cast<const Event*>(bytes_ + records_top_) - 1, count};
}

bool EventChunk::fits(size_t text_bytes, size_t records) const {
    return text_bytes + records * sizeof(Event) <= free_bytes();
}

bool EventChunk::holds_text(std::string_view text) const {
    return lies_within(text, std::string_view(bytes_, texts_end_));
}

// Overrunning a reservation is a bug in a decoder; it must fail the run, not write past
// the chunk.
char* EventChunk::take_text(size_t size) {
    if (size > free_bytes()) throw std::length_error("event chunk is full");
    char* text = bytes_ + texts_end_;
    texts_end_ += size;
    return text;
}

void EventChunk::set_run_id(std::string_view run_id) {
    auto* header = reinterpret_cast<ChunkHeader*>(bytes_);
    header->run_id = run_id.empty() ? TextRef{}
                                    : TextRef{static_cast<uint32_t>(run_id.data() - bytes_),
                                              static_cast<uint32_t>(run_id.size())};
}

Event& EventChunk::add_record(const Event& record) {
    if (sizeof(Event) > free_bytes()) {
        throw std::length_error("event chunk is full");
    }
    records_begin_ -= sizeof(Event);
    return *new (bytes_ + records_begin_) Event(record);
}

EventExtras& EventChunk::add_extras() { return *extras_.emplace_back(std::make_unique<EventExtras>()); }

}  // namespace velquin
