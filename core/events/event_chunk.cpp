#include "core/events/event_chunk.h"

#include <sys/mman.h>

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
// Records point at their texts with 32-bit offsets from the chunk's start; the chunk
// itself may be larger (a line of nearly 4 GiB and its records).
constexpr size_t kTextOffsetLimit = std::numeric_limits<uint32_t>::max();
size_t text_offset_limit = kTextOffsetLimit;

// Chunks this large are mapped from the system, not taken from the allocator's heap:
// released, their memory goes back at once (the heap would keep it, fragmented, until
// trimmed), and pages never written cost nothing. Smaller ones (an event stored on its
// own) are not worth a mapping.
constexpr size_t kLeastMappedChunk = 64 * 1024;

size_t checked_capacity(size_t capacity) {
    if (capacity < sizeof(ChunkHeader)) throw std::length_error("event chunk too small");
    return capacity;
}

char* allocate_chunk(size_t capacity) {
    if (capacity < kLeastMappedChunk) {
        return static_cast<char*>(::operator new(capacity, std::align_val_t{alignof(Event)}));
    }
    // No swap is reserved up front: most of a long line's chunk is never written.
    void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(memory);
}

void free_chunk(char* bytes, size_t capacity) {
    if (capacity < kLeastMappedChunk) {
        ::operator delete(bytes, std::align_val_t{alignof(Event)});
    } else {
        ::munmap(bytes, capacity);
    }
}
}  // namespace

TextRef text_ref(const char* base, std::string_view text) {
    if (text.empty()) return {};
    const auto offset = static_cast<size_t>(text.data() - base);
    if (offset > text_offset_limit || text.size() > text_offset_limit) {
        throw std::length_error("event text lies beyond 4 GiB into its chunk");
    }
    return {static_cast<uint32_t>(offset), static_cast<uint32_t>(text.size())};
}

void set_text_offset_limit_for_testing(size_t limit) {
    text_offset_limit = limit == 0 ? kTextOffsetLimit : limit;
}

EventChunk::EventChunk(size_t capacity)
    : bytes_(allocate_chunk(checked_capacity(capacity))),
      capacity_(capacity),
      texts_end_(sizeof(ChunkHeader)),
      records_begin_(capacity - capacity % alignof(Event)),
      records_top_(records_begin_) {
    new (bytes_) ChunkHeader{};
}

EventChunk::~EventChunk() { free_chunk(bytes_, capacity_); }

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
    header->run_id = text_ref(bytes_, run_id);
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
