// The shared event vocabulary as owning values: EventValue, Item, FileChange, Usage and
// ModelUsage. Decoders that assemble events from several lines (Claude's tool calls) build
// values, as do copies rebuilt from Python; a run stores every event as a compact record
// (Event, event_record.h), and to_value() turns a record back into a value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/events/item_fields.h"
#include "core/text/shared_text.h"

namespace velquin {

struct FileChange {
    std::string path;
    std::string kind;
    bool operator==(const FileChange&) const = default;
};

struct ModelUsage {
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_input_tokens = 0;
    int64_t cache_creation_input_tokens = 0;
    int64_t web_search_requests = 0;
    double cost_usd = 0.0;
    int64_t context_window = 0;
    int64_t max_output_tokens = 0;
    bool operator==(const ModelUsage&) const = default;
};

struct Usage {
    int64_t input_tokens = 0;
    int64_t cached_input_tokens = 0;
    int64_t cache_creation_input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t reasoning_output_tokens = 0;
    int64_t total_tokens = 0;
    double total_cost_usd = 0.0;
    std::unordered_map<std::string, ModelUsage> model_usage;
    bool operator==(const Usage&) const = default;
};

// The ten known item types, in the order of their codes; Other for any other type text.
enum class ItemType : uint8_t {
    AgentMessage,
    Reasoning,
    CommandExecution,
    FileChange,
    McpToolCall,
    WebSearch,
    PlanUpdate,
    ToolCall,
    CollabToolCall,
    Error,
    Other,
};

// Exact match of a type text against the ten item types.
ItemType classify_item_type(std::string_view type);

// Texts the decoders write into many items, allocated once and shared.
const SharedText& item_type_text(ItemType kind);  // "agent_message", ...; "" for Other
namespace item_status {
const SharedText& in_progress();
const SharedText& completed();
const SharedText& failed();
}  // namespace item_status

// Texts are SharedText: decoders slice them out of the line wherever the JSON string had
// no escapes, so an item costs little beyond the line its event keeps anyway.
struct Item {
#define VELQUIN_ITEM_TEXT_MEMBER(name, slot, doc) SharedText name;
    VELQUIN_ITEM_FIELDS(VELQUIN_ITEM_TEXT_MEMBER, VELQUIN_ITEM_SKIP_OTHER)
#undef VELQUIN_ITEM_TEXT_MEMBER
    ItemType kind = ItemType::Other;  // what `type` names, Other for a type text not known
    std::optional<int32_t> exit_code;
    std::vector<FileChange> changes;
    std::vector<std::string> receiver_thread_ids;
    bool operator==(const Item&) const = default;
};

// The payload variants; the event's type text always agrees with the alternative held.
struct ThreadStarted {
    std::string thread_id;
    bool operator==(const ThreadStarted&) const = default;
};
struct TurnStarted {
    bool operator==(const TurnStarted&) const = default;
};
struct TurnCompleted {
    Usage usage;
    bool operator==(const TurnCompleted&) const = default;
};
struct TurnFailed {
    Usage usage;
    std::string error;
    bool operator==(const TurnFailed&) const = default;
};
struct ItemStarted {
    Item item;
    bool operator==(const ItemStarted&) const = default;
};
struct ItemCompleted {
    Item item;
    bool operator==(const ItemCompleted&) const = default;
};
struct ErrorEvent {
    std::string message;
    bool operator==(const ErrorEvent&) const = default;
};
struct OtherEvent {
    bool operator==(const OtherEvent&) const = default;
};
// A piece of an item's text as the agent writes it ("item.delta"): the item's id and type,
// and the piece as its text. The pieces of an item, in order, make its completed text.
struct ItemDelta {
    Item item;
    bool operator==(const ItemDelta&) const = default;
};

using EventPayload = std::variant<ThreadStarted, TurnStarted, TurnCompleted, TurnFailed,
                                  ItemStarted, ItemCompleted, ErrorEvent, OtherEvent,
                                  ItemDelta>;

struct EventValue {
    std::string type;
    SharedText run_id;     // shared by every event of the run
    SharedText thread_id;  // shared by every event of the same thread
    SharedText raw;        // the whole line; item raw texts are slices of it
    EventPayload payload = OtherEvent{};

    // The exposed fields, derived from the payload.
    const Item* item() const;    // item.started / item.completed / item.delta
    const Usage* usage() const;  // turn.completed / turn.failed
    // turn.failed (failure text) and error (message); present even when empty.
    const std::string* error() const;

    bool operator==(const EventValue&) const = default;
};

// Builders that keep type text and payload in agreement.
EventValue make_event(EventPayload payload, std::string type_for_other = {});
const char* standard_event_type(const EventPayload& payload);  // nullptr for OtherEvent

}  // namespace velquin
