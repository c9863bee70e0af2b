#include "core/events/event_chunk.h"

#include <new>
#include <stdexcept>
#include <type_traits>

namespace velquin {

static_assert(std::is_trivially_copyable_v<Event> && std::is_trivially_destructible_v<Event>,
              "records are copied into raw chunk memory and never destroyed");
static_assert(sizeof(ChunkHeader) % alignof(Event) == 0, "records follow the header aligned");

EventChunk::EventChunk(size_t capacity)
    : bytes_(static_cast<char*>(::operator new(capacity, std::align_val_t{alignof(Event)}))),
      capacity_(capacity),
      texts_begin_(capacity) {
    new (bytes_) ChunkHeader{};
}

EventChunk::~EventChunk() { ::operator delete(bytes_, std::align_val_t{alignof(Event)}); }

size_t EventChunk::bytes_for(size_t text_bytes, size_t records) {
    return sizeof(ChunkHeader) + text_bytes + records * sizeof(Event);
}

bool EventChunk::fits(size_t text_bytes, size_t records) const {
    return text_bytes + records * sizeof(Event) <= texts_begin_ - records_end();
}

// Overrunning a reservation is a bug in a decoder; it must fail the run, not write past
// the chunk.
char* EventChunk::take_text(size_t size) {
    if (size > texts_begin_ - records_end()) throw std::length_error("event chunk is full");
    texts_begin_ -= size;
    return bytes_ + texts_begin_;
}

void EventChunk::set_run_id(std::string_view run_id) {
    auto* header = reinterpret_cast<ChunkHeader*>(bytes_);
    header->run_id = run_id.empty() ? TextRef{}
                                    : TextRef{static_cast<uint32_t>(run_id.data() - bytes_),
                                              static_cast<uint32_t>(run_id.size())};
}

Event& EventChunk::add_record(const Event& record) {
    if (records_end() + sizeof(Event) > texts_begin_) throw std::length_error("event chunk is full");
    Event* slot = new (records() + count_) Event(record);
    ++count_;
    return *slot;
}

EventExtras& EventChunk::add_extras() { return *extras_.emplace_back(std::make_unique<EventExtras>()); }

}  // namespace velquin
