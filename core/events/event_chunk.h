// EventChunk: one block of a run's memory, holding output lines and the event records
// that point into them. A small header comes first (the run id all its events share),
// then the records, in order, so a chunk's events are one array; texts fill the block
// from its end downwards. A chunk is shared (std::shared_ptr) by everything that holds
// one of its events.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/events/event_record.h"

namespace velquin {

class EventChunk {
public:
    // Most runs' lines are small: a chunk this size holds hundreds of events, and its
    // untouched middle costs no memory. A line too large for it gets a chunk of its size.
    static constexpr size_t kDefaultBytes = 256 * 1024;
    explicit EventChunk(size_t capacity);
    ~EventChunk();
    EventChunk(const EventChunk&) = delete;
    EventChunk& operator=(const EventChunk&) = delete;

    // Bytes needed to hold `text_bytes` of text and `records` records.
    static size_t bytes_for(size_t text_bytes, size_t records);

    const char* base() const { return bytes_; }
    size_t capacity() const { return capacity_; }
    std::span<const Event> events() const { return {records(), count_}; }
    bool fits(size_t text_bytes, size_t records) const;

    // Room taken from the free middle; the caller checked fits().
    char* take_text(size_t size);
    // `run_id` must lie inside the chunk; before any record is added.
    void set_run_id(std::string_view run_id);
    Event& add_record(const Event& record);
    EventExtras& add_extras();

private:
    Event* records() const { return reinterpret_cast<Event*>(bytes_ + sizeof(ChunkHeader)); }
    size_t records_end() const { return sizeof(ChunkHeader) + count_ * sizeof(Event); }

    char* bytes_;
    size_t capacity_;
    size_t count_ = 0;        // records at the start
    size_t texts_begin_ = 0;  // texts occupy [texts_begin_, capacity_)
    std::vector<std::unique_ptr<EventExtras>> extras_;
};

using EventChunkPtr = std::shared_ptr<EventChunk>;

}  // namespace velquin
