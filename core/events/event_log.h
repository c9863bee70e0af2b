// EventLog: where a run's decoder writes its events. The run's line reader reads the
// agent's output straight into the chunk being filled (read_room), so a line is usually
// stored where it was read; a line from anywhere else is copied in. The log appends the
// records that point into the lines, stamped with the run's current thread id. Every
// chunk holds its own copies of the run id and thread id, so that a record's texts are
// all in its own chunk. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/event_chunk.h"
#include "core/events/event_list.h"
#include "core/events/event_record.h"

namespace velquin {

// Fills one record. Texts are views inside the chunk the record goes into: spans of the
// stored line, or copies made with EventLog::copy_text.
class EventRecordBuilder {
public:
    explicit EventRecordBuilder(const char* base) { record_.base_ = base; }
    // A copy of `record` for another chunk, starting at `base`: the kind, item kind and
    // exit code are kept, the texts and extras must be set anew.
    EventRecordBuilder(const Event& record, const char* base) : record_(record) {
        record_.base_ = base;
        record_.texts_ = {};
        record_.extras_ = nullptr;
        record_.flags_ &= Event::kHasExitCode;
    }
    // The extras of a record, if it has any.
    static const EventExtras* extras_of(const Event& record) { return record.extras_; }

    void set_kind(EventKind kind) { record_.kind_ = kind; }
    void set_text(EventField field, std::string_view inside_chunk, bool escaped = false);
    void set_item_kind(ItemType kind) { record_.item_kind_ = kind; }
    void set_exit_code(int32_t code) {
        record_.exit_code_ = code;
        record_.flags_ |= Event::kHasExitCode;
    }
    void set_extras(const EventExtras& extras) { record_.extras_ = &extras; }

    const Event& record() const { return record_; }

    // The narrow form of a record (see Event::NarrowRef), for one copied on its own.
    // Where its texts start in `target`, when `slots_with_text` of its slots have one, and
    // how many bytes of them fit inside the record.
    static char* narrow_texts(Event& target, size_t slots_with_text) {
        return reinterpret_cast<char*>(target.texts_.data()) + Event::narrow_table_bytes(slots_with_text);
    }
    static size_t narrow_room(size_t slots_with_text) {
        return sizeof(Event::texts_) - Event::narrow_table_bytes(slots_with_text);
    }
    // Writes the record built here into `target` in the narrow form: its fields and its
    // table, not the texts after the table, which are in place already. The base must be
    // narrow_texts(target, n) and every text within 64 KiB of it, for the n slots with text.
    void write_narrow(Event& target, size_t slots_with_text) const;

private:
    Event record_;
};

class EventLog {
public:
    // Chunks are at least `chunk_bytes` large (0: just what each line needs). A log that
    // does not keep its events lets go of each chunk once it is full; whoever holds one
    // of its events keeps it alive.
    explicit EventLog(std::string run_id, bool keep_events = true,
                      size_t chunk_bytes = EventChunk::kDefaultBytes)
        : run_id_(std::move(run_id)), keep_events_(keep_events), chunk_bytes_(chunk_bytes) {}

    // Where a reader reads next: `bytes` holds the unfinished line `pending` (empty, or a
    // view into room given earlier), moved here if need be, then at least `min_free` and at
    // most `max_free` free bytes. The reader calls take_read() with what it read into them.
    struct ReadRoom {
        EventChunkPtr chunk;
        std::span<char> bytes;
    };
    ReadRoom read_room(std::string_view pending, size_t min_free, size_t max_free);
    // The reader never holds more than `bytes` + 1 of one line: a long line's chunk
    // grows no larger than that needs.
    void set_longest_line(size_t bytes) { longest_line_ = bytes; }
    // `count` bytes were read into the free room the last read_room gave in `chunk`.
    static void take_read(EventChunk& chunk, size_t count) { chunk.take_text(count); }

    // Makes sure the chunk being filled holds `line` and has room for `records` records and
    // `extra_text` bytes of other texts; returns the stored line. A line read into that
    // chunk stays where it is; any other is copied in.
    std::string_view store_line(std::string_view line, size_t records, size_t extra_text);
    // Copies `text` into the current chunk, within what store_line reserved.
    std::string_view copy_text(std::string_view text);
    EventRecordBuilder new_record() const { return EventRecordBuilder(chunk_->base()); }
    // Rare parts of a record, owned by the current chunk.
    EventExtras& new_extras() { return chunk_->add_extras(); }

    // Stamps the run id, and the run's thread id unless the record has one, and appends
    // the record. A thread.started record makes its thread the run's.
    const Event& append(EventRecordBuilder& builder);
    // One line's events as values: copies the texts that are not slices of their line.
    // Returns the stored records (consecutive in the current chunk).
    RecordRange append_values(std::span<const EventValue> values);

    const std::string& run_id() const { return run_id_; }
    bool keeps_events() const { return keep_events_; }
    const std::string& thread_id() const { return thread_id_; }
    // The thread id of events that name none, until a thread.started changes it.
    void set_thread_id(std::string thread_id) {
        thread_id_ = std::move(thread_id);
        thread_id_copy_ = {};
    }
    const EventChunkPtr& current_chunk() const { return chunk_; }
    // Every event so far; none when the log does not keep them.
    EventList to_list() const;

private:
    void ensure_room(size_t text_bytes, size_t records);
    void start_chunk(size_t bytes);
    size_t suggested_read_bytes() const;
    static void discard_pages(std::string_view dead);
    void count_stored(size_t line_bytes, size_t records);
    std::string_view thread_id_in_chunk();
    void store_value(const EventValue& value, std::string_view source, std::string_view stored);

    std::string run_id_;
    bool keep_events_;
    size_t chunk_bytes_;
    size_t longest_line_ = SIZE_MAX - 1;
    std::string thread_id_;
    std::vector<EventChunkPtr> chunks_;
    EventChunkPtr chunk_;
    // The copy of the thread id in the current chunk; empty until first needed.
    std::string_view thread_id_copy_;
    // Record bytes per line byte of recent lines: how much room a read must leave for the
    // records of the lines it brings. At first as if records took half the room.
    double record_bytes_per_line_byte_ = 1.0;
};

// An event on its own, in a chunk of its own: for events rebuilt from values.
EventPtr store_event(const EventValue& value);
// A copy of `event` in a chunk of its own, just large enough: whoever holds it on does
// not keep the chunk of the original (and the hundreds of events it holds) alive.
EventPtr copy_event_alone(const Event& event);

}  // namespace velquin
