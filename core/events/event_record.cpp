/*
 * Reads stored event records back out. A StoredText yields its bytes as stored, or JSON-unescaped
 * when marked escaped. Event::narrow_ref decodes the compact table of a narrow record. to_value
 * and item_value rebuild an EventValue from a record through ValueTexts. Plain texts lying inside
 * the raw line become slices of one shared copy of it, while escaped or outside texts are copied.
 * Records without extras report shared empty vectors.
 */
#include "core/events/event_record.h"

#include <bit>
#include <cstring>

#include "core/json/json_unescape.h"
#include "core/text/text_span.h"

namespace velquin {
namespace {

// These are returned by reference when a record has no item or no extras, so the accessors never
// hand out a reference to a temporary.
const std::vector<FileChange> kNoChanges;
const std::vector<std::string> kNoReceivers;

}  // namespace

std::string_view standard_type_text(EventKind kind) {
    static constexpr std::string_view kTypes[] = {"thread.started", "turn.started", "turn.completed",
                                                  "turn.failed",    "item.started", "item.completed",
                                                  "error",          "",               "item.delta"};
    // The table is indexed by the kind's numeric value. Other's entry is empty because only that
    // kind stores its type text in the record.
    return kTypes[static_cast<size_t>(kind)];
}

std::string StoredText::str() const {
    if (!escaped) return std::string(bytes);
    std::string text;
    append_json_unescaped(bytes, text);
    return text;
}

// A plain text is returned without copying. An escaped one is decoded into scratch, so the view is
// only good until scratch next changes.
std::string_view StoredText::read(std::string& scratch) const {
    if (!escaped) return bytes;
    scratch.clear();
    append_json_unescaped(bytes, scratch);
    return scratch;
}

bool StoredText::operator==(std::string_view text) const {
    if (!escaped) return bytes == text;
    return str() == text;
}

TextRef Event::narrow_ref(size_t slot) const {
    const auto* table = reinterpret_cast<const unsigned char*>(texts_.data());
    uint32_t present = 0;
    std::memcpy(&present, table, kNarrowMaskBytes);
    // The mask marks which slots have a table entry, and entries are packed in slot order.
    // Example: present = 0b1011 and slot 3 give bit 3 set, and popcount(0b011) = 2, so the third
    // entry is read.
    if (((present >> slot) & 1u) == 0) return {};
    const auto index = static_cast<size_t>(std::popcount(present & ((1u << slot) - 1)));
    NarrowRef ref{};
    std::memcpy(&ref, table + narrow_table_bytes(index), sizeof ref);
    return {ref.offset, ref.size};
}

const std::vector<FileChange>& Event::changes() const {
    return has_item() && extras_ ? extras_->changes : kNoChanges;
}

const std::vector<std::string>& Event::receiver_thread_ids() const {
    return has_item() && extras_ ? extras_->receiver_thread_ids : kNoReceivers;
}

namespace {

// Texts of a value made from a record: plain texts inside the raw line stay slices of
// one shared copy of it, as a decoder would have made them.
class ValueTexts {
public:
    explicit ValueTexts(const Event& event)
        : event_(event), raw_bytes_(event.text(EventField::Raw).bytes), raw_(event.str(EventField::Raw)) {}

    SharedText shared(EventField field) const {
        const StoredText text = event_.text(field);
        // Escaped texts differ from their stored bytes, so they are decoded and copied. Texts
        // outside the raw line are copied too.
        if (!text.escaped && lies_within(text.bytes, raw_bytes_)) {
            return raw_.slice(raw_.view().substr(text.bytes.data() - raw_bytes_.data(), text.bytes.size()));
        }
        return text.str();
    }
    const SharedText& raw() const { return raw_; }

private:
    const Event& event_;
    std::string_view raw_bytes_;
    SharedText raw_;
};

Item item_value(const Event& event, const ValueTexts& texts) {
    Item item;
#define VELQUIN_ITEM_TEXT_READ(name, slot, doc) item.name = texts.shared(EventField::slot);
    VELQUIN_ITEM_FIELDS(VELQUIN_ITEM_TEXT_READ, VELQUIN_ITEM_SKIP_OTHER)
#undef VELQUIN_ITEM_TEXT_READ
    item.kind = event.item_kind();
    item.exit_code = event.exit_code();
    item.changes = event.changes();
    item.receiver_thread_ids = event.receiver_thread_ids();
    return item;
}

}  // namespace

Item item_value(const Event& event) { return item_value(event, ValueTexts(event)); }

EventValue to_value(const Event& event) {
    const ValueTexts texts(event);
    EventValue value;
    value.type = event.str(EventField::Type);
    value.run_id = event.str(EventField::RunId);
    value.thread_id = texts.shared(EventField::ThreadId);
    value.raw = texts.raw();
    // Error and usage are read only when the record has them. Kinds that carry none get an empty
    // string and a default Usage.
    const std::string error = event.has_error() ? event.str(EventField::Error) : std::string();
    const Usage usage = event.has_usage() ? *event.usage() : Usage{};
    switch (event.kind()) {
        case EventKind::ThreadStarted: value.payload = ThreadStarted{value.thread_id.str()}; break;
        case EventKind::TurnStarted: value.payload = TurnStarted{}; break;
        case EventKind::TurnCompleted: value.payload = TurnCompleted{usage}; break;
        case EventKind::TurnFailed: value.payload = TurnFailed{usage, error}; break;
        case EventKind::ItemStarted: value.payload = ItemStarted{item_value(event, texts)}; break;
        case EventKind::ItemCompleted: value.payload = ItemCompleted{item_value(event, texts)}; break;
        case EventKind::Error: value.payload = ErrorEvent{error}; break;
        case EventKind::Other: value.payload = OtherEvent{}; break;
        case EventKind::ItemDelta: value.payload = ItemDelta{item_value(event, texts)}; break;
    }
    return value;
}

}  // namespace velquin
