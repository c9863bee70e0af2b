// EventChunk: one block of a run's memory, holding output lines and the event records
// that point into them. A small header comes first (the run id all its events share),
// then the texts, filling the block upwards in the order they arrive, so the run's line
// reader can read the agent's output straight into a chunk. The records fill the block
// from its end downwards: record 0 is the highest, and a chunk's events are one array
// read backwards (RecordRange). A chunk is shared (std::shared_ptr) by everything that
// holds one of its events.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "core/events/event_record.h"

namespace velquin {

// Consecutive records of one chunk, in order. They lie at falling addresses: record i
// is at `first - i`.
class RecordRange {
public:
    using iterator = std::reverse_iterator<const Event*>;

    RecordRange() = default;
    RecordRange(const Event* first, size_t count) : first_(first), count_(count) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Event& operator[](size_t index) const { return *(first_ - index); }
    const Event& front() const { return *first_; }
    const Event* first() const { return first_; }
    // A reverse iterator over [lowest, first] visits first, first - 1, ... An empty range
    // may have no records to point at (first_ null): no arithmetic on its pointer then.
    iterator begin() const { return empty() ? iterator(first_) : iterator(first_ + 1); }
    iterator end() const { return empty() ? iterator(first_) : iterator(first_ + 1 - count_); }
    // The records from `index` on.
    RecordRange from(size_t index) const { return {first_ - index, count_ - index}; }

private:
    const Event* first_ = nullptr;
    size_t count_ = 0;
};

// `text`, which lies in the chunk starting at `base`, as a record refers to it; throws
// std::length_error when its offset or size does not fit a reference.
TextRef text_ref(const char* base, std::string_view text);
// Tests lower the limit on text offsets and sizes to reach it with small lines (0: back
// to the real one).
void set_text_offset_limit_for_testing(size_t limit);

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
    RecordRange events() const;
    // Bytes between the texts and the records.
    size_t free_bytes() const { return records_begin_ - texts_end_; }
    bool fits(size_t text_bytes, size_t records) const;
    // Where the next text goes: the free room starts here.
    char* texts_end() { return bytes_ + texts_end_; }
    // Whether `text` is one of the chunk's texts (or part of one).
    bool holds_text(std::string_view text) const;

    // Room taken from the start of the free middle; the caller checked fits().
    char* take_text(size_t size);
    // `run_id` must lie inside the chunk; before any record is added.
    void set_run_id(std::string_view run_id);
    Event& add_record(const Event& record);
    EventExtras& add_extras();

private:
    char* bytes_;
    size_t capacity_;
    size_t texts_end_;      // texts occupy [sizeof(ChunkHeader), texts_end_)
    size_t records_begin_;  // records occupy [records_begin_, records_top_)
    size_t records_top_;
    std::vector<std::unique_ptr<EventExtras>> extras_;
};

using EventChunkPtr = std::shared_ptr<EventChunk>;

}  // namespace velquin
