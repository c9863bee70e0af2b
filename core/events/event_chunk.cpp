#include "core/events/event_chunk.h"

#include <new>
#include <stdexcept>
#include <type_traits>

namespace velquin {

static_assert(std::is_trivially_copyable_v<Event> && std::is_trivially_destructible_v<Event>,
              "records are copied into raw chunk memory and never destroyed");

EventChunk::EventChunk(size_t capacity)
    : bytes_(static_cast<char*>(::operator new(capacity, std::align_val_t{alignof(Event)}))),
      capacity_(capacity),
      texts_begin_(capacity) {}

EventChunk::~EventChunk() { ::operator delete(bytes_, std::align_val_t{alignof(Event)}); }

size_t EventChunk::bytes_for(size_t text_bytes, size_t records) {
    return text_bytes + records * sizeof(Event) + alignof(Event);
}

bool EventChunk::fits(size_t text_bytes, size_t records) const {
    const size_t used = count_ * sizeof(Event) + (capacity_ - texts_begin_);
    return used <= capacity_ && bytes_for(text_bytes, records) <= capacity_ - used;
}

// Overrunning a reservation is a bug in a decoder; it must fail the run, not write past
// the chunk.
char* EventChunk::take_text(size_t size) {
    if (size > texts_begin_ - count_ * sizeof(Event)) throw std::length_error("event chunk is full");
    texts_begin_ -= size;
    return bytes_ + texts_begin_;
}

Event& EventChunk::add_record(const Event& record) {
    const size_t end = (count_ + 1) * sizeof(Event);
    if (end > texts_begin_) throw std::length_error("event chunk is full");
    Event* slot = new (records() + count_) Event(record);
    ++count_;
    return *slot;
}

EventExtras& EventChunk::add_extras() { return *extras_.emplace_back(std::make_unique<EventExtras>()); }

}  // namespace velquin
