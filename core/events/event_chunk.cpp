#include "core/events/event_chunk.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace velquin {

static_assert(std::is_trivially_copyable_v<Event> && std::is_trivially_destructible_v<Event>,
              "records are copied into raw chunk memory and never destroyed");
static_assert(sizeof(ChunkHeader) % alignof(Event) == 0, "records follow the header aligned");

namespace {

size_t round_up(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

// `size` bytes (a multiple of the huge page size) aligned to a huge page, as the kernel
// needs to back them with huge pages; nullptr when the mapping fails.
char* map_huge_pages(size_t size) {
    const size_t slack = EventChunk::kHugePage;
    void* mapped = mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = round_up(start, EventChunk::kHugePage);
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t end = start + size + slack;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    // Only a hint: without it (or where the kernel refuses) these are ordinary pages.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<char*>(aligned);
}

}  // namespace

EventChunk::EventChunk(size_t capacity, bool huge_pages) : capacity_(capacity), mapped_(false) {
    if (huge_pages) {
        capacity_ = round_up(capacity, kHugePage);
        bytes_ = map_huge_pages(capacity_);
        mapped_ = bytes_ != nullptr;
    }
    if (!mapped_) {
        capacity_ = capacity;
        bytes_ = static_cast<char*>(::operator new(capacity_, std::align_val_t{alignof(Event)}));
    }
    texts_begin_ = capacity_;
    new (bytes_) ChunkHeader{};
}

void EventChunk::prefault() {
    // One call for the kernel to fault in and zero the whole range; where it is refused
    // (kernels before 5.14), a write to every page does the same.
    if (mapped_ && madvise(bytes_, capacity_, MADV_POPULATE_WRITE) == 0) return;
    constexpr size_t kPage = 4096;
    for (size_t offset = kPage; offset < capacity_; offset += kPage) {
        reinterpret_cast<volatile char*>(bytes_)[offset] = 0;
    }
}

EventChunk::~EventChunk() {
    if (mapped_) {
        munmap(bytes_, capacity_);
    } else {
        ::operator delete(bytes_, std::align_val_t{alignof(Event)});
    }
}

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
