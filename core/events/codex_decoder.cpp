#include "core/events/codex_decoder.h"

#include <optional>

#include "core/events/usage_reader.h"
#include "core/json/json.h"

namespace velquin {
namespace {

// The keys of one Codex line. Views point into the line's document.
struct WireEvent {
    std::string_view type;  // null and "" both mean missing
    std::string_view thread_id;
    Usage usage;
    std::optional<JsonValue> item;   // null counts as absent
    std::optional<JsonValue> error;  // null counts as absent
    std::string_view message;
};

std::optional<JsonValue> unless_null(JsonValue value) {
    if (value.is_null()) return std::nullopt;
    return value;
}

bool read_wire_event(JsonValue value, WireEvent& wire) {
    enum : uint8_t { kType, kThreadId, kUsage, kItem, kError, kMessage };
    static constexpr JsonKey kKeys[] = {
        {"type", kType}, {"thread_id", kThreadId}, {"usage", kUsage},
        {"item", kItem}, {"error", kError},        {"message", kMessage},
    };
    return value.read_record("WireEvent", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kType: return v.is_null() || v.read_string_view(wire.type);
            case kThreadId: return v.read_string_view(wire.thread_id);
            case kUsage: return read_usage(v, wire.usage);
            case kItem: return (wire.item = unless_null(v), true);
            case kError: return (wire.error = unless_null(v), true);
            default: return v.read_string_view(wire.message);
        }
    });
}

bool read_file_change(JsonValue value, FileChange& change) {
    enum : uint8_t { kPath, kKind };
    static constexpr JsonKey kKeys[] = {{"path", kPath}, {"kind", kKind}};
    return value.read_record("FileChange", kKeys, [&](uint8_t field, JsonValue v) {
        return v.read_string(field == kPath ? change.path : change.kind);
    });
}

// `source` is the shared text the item's document was parsed from: unescaped strings
// become slices of it.
bool read_item(JsonValue value, Item& item, const SharedText& source) {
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
    bool ok = value.read_record("WireItem", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kId: return v.read_shared(item.id, source);
            case kType: return v.read_shared(item.type, source);
            case kStatus: return v.read_shared(item.status, source);
            case kText: return v.read_shared(item.text, source);
            case kMessage: return v.read_shared(item.message, source);
            case kCommand: return v.read_shared(item.command, source);
            case kOutput: return v.read_shared(item.aggregated_output, source);
            case kExitCode:
                if (v.is_null()) return true;
                return v.read_int32(item.exit_code.emplace());
            case kChanges:
                return v.read_array([&](JsonValue change) {
                    return read_file_change(change, item.changes.emplace_back());
                });
            case kTool: return v.read_shared(item.tool, source);
            case kSender: return v.read_shared(item.sender_thread_id, source);
            default: return v.read_strings(item.receiver_thread_ids);
        }
    });
    item.kind = classify_item_type(item.type);
    return ok;
}

// The failure text of "turn.failed": the message of an error object when it has a
// non-empty one, else the error's JSON text unchanged (a string keeps its quotes).
std::string turn_failure_text(const std::optional<JsonValue>& error) {
    if (!error) return "";
    static constexpr JsonKey kKeys[] = {{"message", 0}};
    std::string_view message;
    bool readable = error->read_record("Inner", kKeys, [&](uint8_t, JsonValue v) {
        return v.read_string_view(message);
    });
    if (readable && !message.empty()) return std::string(message);
    return std::string(error->raw());
}

// The text of an "error" line: its "message", else the "error" value's JSON text.
std::string error_event_text(const WireEvent& wire) {
    if (!wire.message.empty()) return std::string(wire.message);
    if (wire.error) return std::string(wire.error->raw());
    return "";
}

// The payload of an item line, or the error text that fails the line.
// The item's raw text is a slice of the line, which the event keeps anyway.
Result<Item, std::string> item_of(const WireEvent& wire, const SharedText& line) {
    if (!wire.item) return std::string("missing item payload");
    Item item;
    if (!read_item(*wire.item, item, line)) return wire.item->document().error();
    item.raw = line.slice(wire.item->raw());
    return item;
}

}  // namespace

Result<Item, std::string> parse_codex_item(std::string_view raw) {
    const SharedText source(raw);
    Item item;
    if (auto error = read_json(source.view(),
                               [&](JsonValue root) { return read_item(root, item, source); })) {
        return *error;
    }
    item.raw = source;
    return item;
}

Result<Event, std::string> decode_codex_line(const SharedText& line, const SharedText& run_id,
                                            const SharedText& thread_id) {
    JsonDocument document(line.view());
    if (!document.ok()) return document.error();
    WireEvent wire;
    if (!read_wire_event(document.root(), wire)) return document.error();
    if (wire.type.empty()) return std::string("missing event type");

    EventPayload payload = OtherEvent{};
    const std::string_view type = wire.type;
    SharedText event_thread_id = thread_id;
    if (type == "thread.started") {
        payload = ThreadStarted{std::string(wire.thread_id)};
        event_thread_id = line.slice(wire.thread_id);
    } else if (type == "turn.started") {
        payload = TurnStarted{};
    } else if (type == "turn.completed") {
        payload = TurnCompleted{std::move(wire.usage)};
    } else if (type == "turn.failed") {
        payload = TurnFailed{std::move(wire.usage), turn_failure_text(wire.error)};
    } else if (type == "item.started" || type == "item.completed") {
        auto item = item_of(wire, line);
        if (!item) return std::move(item).error();
        if (type == "item.started") {
            payload = ItemStarted{std::move(item).value()};
        } else {
            payload = ItemCompleted{std::move(item).value()};
        }
    } else if (type == "error") {
        payload = ErrorEvent{error_event_text(wire)};
    }

    Event event = make_event(std::move(payload), std::string(type));
    event.run_id = run_id;
    event.thread_id = std::move(event_thread_id);
    event.raw = line;
    return event;
}

}  // namespace velquin
