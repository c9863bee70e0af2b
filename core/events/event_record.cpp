#include "core/events/event_record.h"

#include "core/json/json_unescape.h"

namespace velquin {
namespace {

const std::vector<FileChange> kNoChanges;
const std::vector<std::string> kNoReceivers;

}  // namespace

std::string StoredText::str() const {
    if (!escaped) return std::string(bytes);
    std::string text;
    append_json_unescaped(bytes, text);
    return text;
}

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

const std::vector<FileChange>& Event::changes() const {
    return has_item() && extras_ ? extras_->changes : kNoChanges;
}

const std::vector<std::string>& Event::receiver_thread_ids() const {
    return has_item() && extras_ ? extras_->receiver_thread_ids : kNoReceivers;
}

Item item_value(const Event& event) {
    Item item;
    item.id = event.str(EventField::ItemId);
    item.type = event.str(EventField::ItemType);
    item.kind = event.item_kind();
    item.status = event.str(EventField::ItemStatus);
    item.text = event.str(EventField::ItemText);
    item.message = event.str(EventField::ItemMessage);
    item.command = event.str(EventField::ItemCommand);
    item.aggregated_output = event.str(EventField::ItemOutput);
    item.exit_code = event.exit_code();
    item.raw = event.str(EventField::ItemRaw);
    item.changes = event.changes();
    item.tool = event.str(EventField::ItemTool);
    item.sender_thread_id = event.str(EventField::ItemSender);
    item.receiver_thread_ids = event.receiver_thread_ids();
    return item;
}

EventValue to_value(const Event& event) {
    EventValue value;
    value.type = event.str(EventField::Type);
    value.run_id = event.str(EventField::RunId);
    value.thread_id = event.str(EventField::ThreadId);
    value.raw = event.str(EventField::Raw);
    const std::string error = event.has_error() ? event.str(EventField::Error) : std::string();
    const Usage usage = event.has_usage() ? *event.usage() : Usage{};
    switch (event.kind()) {
        case EventKind::ThreadStarted: value.payload = ThreadStarted{value.thread_id.str()}; break;
        case EventKind::TurnStarted: value.payload = TurnStarted{}; break;
        case EventKind::TurnCompleted: value.payload = TurnCompleted{usage}; break;
        case EventKind::TurnFailed: value.payload = TurnFailed{usage, error}; break;
        case EventKind::ItemStarted: value.payload = ItemStarted{item_value(event)}; break;
        case EventKind::ItemCompleted: value.payload = ItemCompleted{item_value(event)}; break;
        case EventKind::Error: value.payload = ErrorEvent{error}; break;
        case EventKind::Other: value.payload = OtherEvent{}; break;
    }
    return value;
}

}  // namespace velquin
