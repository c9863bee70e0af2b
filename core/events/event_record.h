// Event: one decoded event as the run keeps it, a small fixed record.
//
// A run decodes events by the hundred thousand, and most of what an event holds is text
// that is already in its output line: the raw line, the item's raw JSON, its id, type,
// message or command. So an event is a record of spans into the chunk that holds its line
// (EventChunk): no text is copied, no per-event allocation, no reference count per text.
// A JSON string written with escapes is kept as written and unescaped when it is read.
// Rare parts (usage, file changes, receiver lists) live in an EventExtras beside it.
//
// Records never move and are immutable once their run hands them out. EventPtr keeps the
// event's chunk (and so every text the event points into) alive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/event.h"

namespace velquin {

// The kind of event, in the order of the value payloads (EventPayload's alternatives).
enum class EventKind : uint8_t {
    ThreadStarted,
    TurnStarted,
    TurnCompleted,
    TurnFailed,
    ItemStarted,
    ItemCompleted,
    Error,
    Other,
    ItemDelta,
};

// The texts of an event and of its item. Each has a slot in the record except the run
// id, which the chunk holds once for all its events; the type text and the error text
// share one, as only events of another type keep their type text (the standard kinds'
// texts are known) and only standard kinds have an error text.
enum class EventField : uint8_t {
    Type,      // the type text
    Error,     // turn.failed: failure text; error: message
    ThreadId,  // thread.started: the announced id
    Raw,       // the whole line
#define VELQUIN_ITEM_TEXT_SLOT(name, slot, doc) slot,
    VELQUIN_ITEM_FIELDS(VELQUIN_ITEM_TEXT_SLOT, VELQUIN_ITEM_SKIP_OTHER)  // ItemId, ...
#undef VELQUIN_ITEM_TEXT_SLOT
    RunId,
};
inline constexpr size_t kEventSlotCount = static_cast<size_t>(EventField::RunId) - 1;

// A text as stored: either the text itself, or the body of a JSON string literal as the
// agent wrote it (between the quotes, escapes and all), which reads as its unescaped text.
struct StoredText {
    std::string_view bytes;
    bool escaped = false;

    bool empty() const { return bytes.empty(); }  // an escape always stands for something
    std::string str() const;
    // The readable text: `bytes` itself, or its unescaped form written into `scratch`.
    std::string_view read(std::string& scratch) const;
    bool operator==(std::string_view text) const;
};

// What few events carry; owned by the chunk of the event.
struct EventExtras {
    Usage usage;  // turn.completed / turn.failed
    std::vector<FileChange> changes;
    std::vector<std::string> receiver_thread_ids;
};

// A span of a chunk's bytes, from the chunk's start.
struct TextRef {
    uint32_t offset = 0;
    uint32_t size = 0;
};

// The first bytes of every chunk, before its records.
struct ChunkHeader {
    TextRef run_id;
};

// "thread.started", ... for the standard kinds; "" for Other.
std::string_view standard_type_text(EventKind kind);

class Event {
public:
    EventKind kind() const { return kind_; }
    StoredText text(EventField field) const {
        if (field == EventField::Type && kind_ != EventKind::Other) return {standard_type_text(kind_)};
        if (field == EventField::Error && !has_error()) return {};
        const TextRef ref = field == EventField::RunId ? header().run_id : slot_ref(slot(field));
        return {std::string_view(base_ + ref.offset, ref.size),
                field != EventField::RunId && ((flags_ >> slot(field)) & 1u) != 0};
    }
    std::string str(EventField field) const { return text(field).str(); }

    bool has_item() const {
        return kind_ == EventKind::ItemStarted || kind_ == EventKind::ItemCompleted ||
               kind_ == EventKind::ItemDelta;
    }
    bool has_usage() const { return kind_ == EventKind::TurnCompleted || kind_ == EventKind::TurnFailed; }
    bool has_error() const { return kind_ == EventKind::TurnFailed || kind_ == EventKind::Error; }

    // Item parts; meaningful when has_item().
    ItemType item_kind() const { return item_kind_; }
    std::optional<int32_t> exit_code() const {
        return (flags_ & kHasExitCode) != 0 ? std::optional<int32_t>(exit_code_) : std::nullopt;
    }
    const std::vector<FileChange>& changes() const;
    const std::vector<std::string>& receiver_thread_ids() const;
    // The usage of a turn.completed / turn.failed event, else nullptr.
    // Turn events always carry extras.
    const Usage* usage() const { return has_usage() ? &extras_->usage : nullptr; }

private:
    friend class EventRecordBuilder;
    // Type and Error share slot 0.
    static size_t slot(EventField field) {
        const size_t index = static_cast<size_t>(field);
        return index == 0 ? 0 : index - 1;
    }
    const ChunkHeader& header() const { return *reinterpret_cast<const ChunkHeader*>(base_); }
    TextRef slot_ref(size_t slot) const { return (flags_ & kNarrow) == 0 ? texts_[slot] : narrow_ref(slot); }

    // The narrow form, for a record copied on its own (copy_event_alone) whose texts all
    // lie within 64 KiB of its base: `texts_` begins with a table of the slots that have
    // a text (a 32-bit mask, then offset and size in 16 bits each, in slot order), and
    // the texts follow the table, in the rest of `texts_` and past the record (base_ points
    // there). A reader may hold such records by the thousand: 104 bytes of slots, most of
    // them empty, cost half a short line each.
    struct NarrowRef {
        uint16_t offset;
        uint16_t size;
    };
    static constexpr size_t kNarrowMaskBytes = sizeof(uint32_t);
    static constexpr size_t narrow_table_bytes(size_t slots_with_text) {
        return kNarrowMaskBytes + slots_with_text * sizeof(NarrowRef);
    }
    TextRef narrow_ref(size_t slot) const;

    // flags_: bit i says that slot i's text is escaped; then the narrow form's bit and
    // the bit that says there is an exit code. One field for them keeps a record at 128
    // bytes rather than 136.
    static constexpr uint16_t kEscapeBits = (1u << kEventSlotCount) - 1;
    static constexpr uint16_t kNarrow = 1u << 14;
    static constexpr uint16_t kHasExitCode = 1u << 15;

    const char* base_ = nullptr;  // the chunk's bytes, which start with its ChunkHeader
    const EventExtras* extras_ = nullptr;
    int32_t exit_code_ = 0;
    uint16_t flags_ = 0;
    EventKind kind_ = EventKind::Other;
    ItemType item_kind_ = ItemType::Other;
    // Last: the narrow form's texts run on past it.
    std::array<TextRef, kEventSlotCount> texts_{};
};
static_assert(kEventSlotCount < 15, "one escape bit per slot, the narrow form's and the exit code's");
// Records are held by the million: every byte of one costs megabytes.
static_assert(sizeof(Event) == 128);

using EventPtr = std::shared_ptr<const Event>;

// The event as owning values, for tests, copies and anything that builds events whole.
EventValue to_value(const Event& event);
Item item_value(const Event& event);

}  // namespace velquin
