/*
 * Converts between item type texts and ItemType codes, keeps shared status texts, gives EventValue
 * accessors that look into whichever payload alternative is held, and names each alternative's
 * event type by its variant index.
 */
#include "core/events/event.h"

namespace velquin {

// The kNames order must match the ItemType enum, because a match at index i is cast straight to
// the code: "file_change" at index 3 becomes FileChange.
ItemType classify_item_type(std::string_view type) {
    static constexpr std::string_view kNames[] = {
        "agent_message", "reasoning",  "command_execution", "file_change",
        "mcp_tool_call", "web_search", "plan_update",       "tool_call",
        "collab_tool_call", "error"};
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (type == kNames[i]) return static_cast<ItemType>(i);
    }
    return ItemType::Other;
}

const SharedText& item_type_text(ItemType kind) {
    // Eleven entries, the last an empty SharedText for Other (code 10), so every ItemType indexes
    // the array.
    static const SharedText kTexts[] = {
        "agent_message", "reasoning",  "command_execution", "file_change",
        "mcp_tool_call", "web_search", "plan_update",       "tool_call",
        "collab_tool_call", "error",   SharedText()};
    return kTexts[static_cast<size_t>(kind)];
}

namespace item_status {
// A function-local static, built on first use and then shared by every caller.
const SharedText& in_progress() {
    static const SharedText text("in_progress");
    return text;
}
const SharedText& completed() {
    static const SharedText text("completed");
    return text;
}
const SharedText& failed() {
    static const SharedText text("failed");
    return text;
}
}  // namespace item_status

const Item* EventValue::item() const {
    if (auto* started = std::get_if<ItemStarted>(&payload)) return &started->item;
    if (auto* completed = std::get_if<ItemCompleted>(&payload)) return &completed->item;
    if (auto* delta = std::get_if<ItemDelta>(&payload)) return &delta->item;
    return nullptr;
}

const Usage* EventValue::usage() const {
    if (auto* completed = std::get_if<TurnCompleted>(&payload)) return &completed->usage;
    if (auto* failed = std::get_if<TurnFailed>(&payload)) return &failed->usage;
    return nullptr;
}

// The pointer leads into the payload itself, so an empty failure text is still returned, not null.
const std::string* EventValue::error() const {
    if (auto* failed = std::get_if<TurnFailed>(&payload)) return &failed->error;
    if (auto* error = std::get_if<ErrorEvent>(&payload)) return &error->message;
    return nullptr;
}

const char* standard_event_type(const EventPayload& payload) {
    // Indexed by EventPayload's alternative order: OtherEvent at index 7 gives nullptr, and
    // ItemDelta at index 8 gives "item.delta".
    static constexpr const char* kTypes[] = {"thread.started", "turn.started", "turn.completed",
                                             "turn.failed",    "item.started", "item.completed",
                                             "error",          nullptr,          "item.delta"};
    return kTypes[payload.index()];
}

EventValue make_event(EventPayload payload, std::string type_for_other) {
    EventValue event;
    const char* type = standard_event_type(payload);
    // type_for_other is used only when the payload is an OtherEvent; otherwise it is ignored.
    event.type = type ? std::string(type) : std::move(type_for_other);
    event.payload = std::move(payload);
    return event;
}

}  // namespace velquin
