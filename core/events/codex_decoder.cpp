/*
 * Turns one line of `codex exec` JSON output into one event record in an EventLog. The line is
 * stored in the log first, and every view taken from it points into that stored copy.
 * read_wire_event collects the top-level keys into a WireEvent, kind_of picks the event kind from
 * the decoded type, and fill_record copies the fields that kind uses into an EventRecordBuilder.
 * ItemReader reads an item's keys for both item events and parse_codex_item, and creates extras in
 * the log only for list fields. No event is appended unless every step succeeds.
 */
#include "core/events/codex_decoder.h"

#include <optional>

#include "core/events/usage_reader.h"
#include "core/json/json.h"

namespace velquin {
namespace {

// A string as the line has it: the body between the quotes, maybe escaped.
struct WireText {
    std::string_view body;
    bool escaped = false;
    bool empty() const { return body.empty(); }
};

// The body stays undecoded, with a flag saying whether it holds escapes, so the builder can keep a
// span of the stored line instead of a copy.
bool read_text(JsonValue value, WireText& out) { return value.read_string_body(out.body, out.escaped); }

// The keys of one Codex line. Views point into the stored line.
struct WireEvent {
    std::string_view type;  // decoded; null and "" both mean missing
    WireText type_text;
    WireText thread_id;
    Usage usage;
    std::optional<JsonValue> item;   // null counts as absent
    std::optional<JsonValue> error;  // null counts as absent
    WireText message;
};

// With null mapped to absent, "item": null yields "missing item payload" and "error": null leaves
// no failure text.
std::optional<JsonValue> unless_null(JsonValue value) {
    if (value.is_null()) return std::nullopt;
    return value;
}

bool read_wire_event(JsonValue value, WireEvent& wire) {
    // The enum values are the field codes that read_record hands to the callback, one per key in
    // kKeys; a callback returning false fails the whole read.
    enum : uint8_t { kType, kThreadId, kUsage, kItem, kError, kMessage };
    static constexpr JsonKey kKeys[] = {
        {"type", kType}, {"thread_id", kThreadId}, {"usage", kUsage},
        {"item", kItem}, {"error", kError},        {"message", kMessage},
    };
    return value.read_record("WireEvent", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kType:
                // Clearing both views makes a null type the same as a missing one, so
                // decode_codex_line reports "missing event type"; a later duplicate key overwrites
                // an earlier one.
                if (v.is_null()) {
                    wire.type = {};
                    wire.type_text = {};
                    return true;
                }
                return v.read_string_view(wire.type) && read_text(v, wire.type_text);
            case kThreadId: return read_text(v, wire.thread_id);
            case kUsage: return read_usage(v, wire.usage);
            case kItem: return (wire.item = unless_null(v), true);
            case kError: return (wire.error = unless_null(v), true);
            // kMessage is the only field code left here.
            default: return read_text(v, wire.message);
        }
    });
}

bool read_file_change(JsonValue value, FileChange& change) {
    enum : uint8_t { kPath, kKind };
    static constexpr JsonKey kKeys[] = {{"path", kPath}, {"kind", kKind}};
    return value.read_record("FileChange", kKeys, [&](uint8_t field, JsonValue v) {
        // Only two codes exist, so any code other than kPath fills `kind`.
        return v.read_string(field == kPath ? change.path : change.kind);
    });
}

// Reads an item's keys into the record being built; its lists go into extras, made
// only when the item has some.
class ItemReader {
public:
    ItemReader(EventRecordBuilder& builder, EventLog& log) : builder_(builder), log_(log) {}

    bool read(JsonValue value) {
        enum : uint8_t {
            kId, kType, kStatus, kText, kMessage, kCommand, kOutput, kExitCode, kChanges, kTool,
            kSender, kReceivers
        };
        static constexpr JsonKey kKeys[] = {
            {"id", kId},
            {"type", kType},
            {"status", kStatus},
            {"text", kText},
            {"message", kMessage},
            {"command", kCommand},
            {"aggregated_output", kOutput},
            {"exit_code", kExitCode},
            {"changes", kChanges},
            {"tool", kTool},
            {"sender_thread_id", kSender},
            {"receiver_thread_ids", kReceivers},
        };
        // The record field of each text key (exit code and changes are not texts).
        static constexpr EventField kNotText = EventField::RunId;
        // Indexed by field code kId through kSender (0 to 10). The kNotText slots for kExitCode
        // and kChanges are never read, because those cases return before the default; kReceivers
        // (11) lies past the array end but is also handled first.
        static constexpr EventField kTextFields[] = {
            EventField::ItemId,     EventField::ItemType,    EventField::ItemStatus,
            EventField::ItemText,   EventField::ItemMessage, EventField::ItemCommand,
            EventField::ItemOutput, kNotText,                kNotText,
            EventField::ItemTool,   EventField::ItemSender,
        };
        // Stays empty when the item has no "type", which classify_item_type maps to Other.
        std::string_view type;
        bool ok = value.read_record("WireItem", kKeys, [&](uint8_t field, JsonValue v) {
            switch (field) {
                case kExitCode: {
                    // A null exit code leaves the record without one instead of failing the item.
                    if (v.is_null()) return true;
                    int32_t code = 0;
                    if (!v.read_int32(code)) return false;
                    builder_.set_exit_code(code);
                    return true;
                }
                case kChanges:
                    return v.read_array([&](JsonValue change) {
                        // Each array element appends a fresh FileChange before it is read, and the
                        // first element is what creates the extras.
                        return read_file_change(change, extras().changes.emplace_back());
                    });
                case kReceivers: return v.read_strings(extras().receiver_thread_ids);
                default: {
                    WireText text;
                    if (!read_text(v, text)) return false;
                    // The type key is read twice: its body becomes the stored text, and its
                    // decoded view is used for classification.
                    if (field == kType && !v.read_string_view(type)) return false;
                    builder_.set_text(kTextFields[field], text.body, text.escaped);
                    return true;
                }
            }
        });
        // Runs even when the read failed, so the builder's kind and raw are set before `ok` is
        // returned.
        builder_.set_item_kind(classify_item_type(type));
        builder_.set_text(EventField::ItemRaw, value.raw());
        return ok;
    }

private:
    // Extras are created lazily, attached to the builder once, and reused by later list keys of
    // the same item.
    EventExtras& extras() {
        if (!extras_) {
            extras_ = &log_.new_extras();
            builder_.set_extras(*extras_);
        }
        return *extras_;
    }

    EventRecordBuilder& builder_;
    EventLog& log_;
    EventExtras* extras_ = nullptr;
};

// The failure text of "turn.failed": the message of an error object when it has a
// non-empty one, else the error's JSON text unchanged (a string keeps its quotes).
void set_turn_failure_text(EventRecordBuilder& builder, const std::optional<JsonValue>& error) {
    // When there is no error key, or it is null, the record gets no Error text.
    if (!error) return;
    static constexpr JsonKey kKeys[] = {{"message", 0}};
    WireText message;
    // A non-object error (a string, say) fails read_record, so its raw JSON is used instead.
    bool readable = error->read_record("Inner", kKeys, [&](uint8_t, JsonValue v) {
        return read_text(v, message);
    });
    if (readable && !message.empty()) {
        builder.set_text(EventField::Error, message.body, message.escaped);
    } else {
        builder.set_text(EventField::Error, error->raw());
    }
}

// The text of an "error" line: its "message", else the "error" value's JSON text.
void set_error_event_text(EventRecordBuilder& builder, const WireEvent& wire) {
    // A non-empty message wins. With "message":"" and an error object present, the object's raw
    // JSON is used; with neither, no Error text is set.
    if (!wire.message.empty()) {
        builder.set_text(EventField::Error, wire.message.body, wire.message.escaped);
    } else if (wire.error) {
        builder.set_text(EventField::Error, wire.error->raw());
    }
}

// The match is exact and uses the decoded type; any other text, "item.delta" included, gives
// Other.
EventKind kind_of(std::string_view type) {
    if (type == "item.completed") return EventKind::ItemCompleted;
    if (type == "item.started") return EventKind::ItemStarted;
    if (type == "thread.started") return EventKind::ThreadStarted;
    if (type == "turn.started") return EventKind::TurnStarted;
    if (type == "turn.completed") return EventKind::TurnCompleted;
    if (type == "turn.failed") return EventKind::TurnFailed;
    if (type == "error") return EventKind::Error;
    return EventKind::Other;
}

// Fills the record from the line's keys, or returns the error text.
std::optional<std::string> fill_record(const WireEvent& wire, EventRecordBuilder& builder, EventLog& log) {
    const EventKind kind = kind_of(wire.type);
    builder.set_kind(kind);
    // The kind comes from the decoded type and the stored Type text from the body, so the two
    // agree even when the line escapes its type.
    builder.set_text(EventField::Type, wire.type_text.body, wire.type_text.escaped);
    switch (kind) {
        case EventKind::ThreadStarted:
            builder.set_text(EventField::ThreadId, wire.thread_id.body, wire.thread_id.escaped);
            break;
        case EventKind::TurnCompleted:
        case EventKind::TurnFailed: {
            // Turn events always get extras. Usage defaults to zeros when the line had no "usage"
            // key.
            EventExtras& extras = log.new_extras();
            extras.usage = wire.usage;
            builder.set_extras(extras);
            if (kind == EventKind::TurnFailed) set_turn_failure_text(builder, wire.error);
            break;
        }
        case EventKind::ItemStarted:
        case EventKind::ItemCompleted: {
            // Returning here leaves the builder unappended, so the log gains no event.
            if (!wire.item) return std::string("missing item payload");
            ItemReader reader(builder, log);
            // The JSON reader's message for the key that failed.
            if (!reader.read(*wire.item)) return wire.item->document().error();
            break;
        }
        case EventKind::Error: set_error_event_text(builder, wire); break;
        case EventKind::TurnStarted:
        case EventKind::Other:
        case EventKind::ItemDelta: break;  // not a type of codex's own output
    }
    return std::nullopt;
}

}  // namespace

Result<Item, std::string> parse_codex_item(std::string_view raw) {
    // A local log holds the stored copy of `raw`, so the record's spans point into that copy and
    // not into the caller's buffer.
    EventLog log("", true, 0);
    const std::string_view stored = log.store_line(raw, 1, 0);
    JsonDocument document(stored);
    if (!document.ok()) return document.error();
    EventRecordBuilder builder = log.new_record();
    // The kind is fixed, because a bare item has no event type to take one from.
    builder.set_kind(EventKind::ItemCompleted);
    ItemReader reader(builder, log);
    if (!reader.read(document.root())) return document.error();
    builder.set_text(EventField::ItemRaw, stored);
    return item_value(log.append(builder));
}

Result<const Event*, std::string> decode_codex_line(std::string_view line, EventLog& log,
                                                   JsonParseMode mode) {
    // The line is stored before it is parsed, so the views in `wire` and the record point into the
    // log rather than into `line`.
    const std::string_view stored = log.store_line(line, 1, 0);
    JsonDocument document(stored, mode);
    if (!document.ok()) return document.error();
    WireEvent wire;
    if (!read_wire_event(document.root(), wire)) return document.error();
    // Covers a type that was absent, null or "".
    if (wire.type.empty()) return std::string("missing event type");
    EventRecordBuilder builder = log.new_record();
    // Raw is set before fill_record, which only adds the fields of the event's kind.
    builder.set_text(EventField::Raw, stored);
    if (auto error = fill_record(wire, builder, log)) return *error;
    return &log.append(builder);
}

}  // namespace velquin
