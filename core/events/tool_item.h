// Tool calls of the Claude/Grok stream: the item a tool use starts, and how its result
// completes it (output, status, exit code, change kind, sub-agent id).
#pragma once

#include <optional>
#include <string_view>

#include "core/events/event.h"
#include "core/events/stream_wire.h"

namespace velquin {

// The item of a "tool_use" / "server_tool_use" block, typed by the tool's name.
Item start_tool_item(const WireBlock& block, const SharedText& block_raw, bool grok);

struct ToolResultSource {
    const WireBlock& block;      // the result block
    SharedText block_raw;        // its JSON text
    // Only "tool_result" blocks of user messages read the line's "tool_use_result";
    // an assistant's "web_search_tool_result" completes output and status only.
    bool from_user_message = false;
    std::optional<JsonValue> tool_use_result;
    bool grok = false;
};

// Fills a started tool item from its result.
void complete_tool_item(Item& item, const ToolResultSource& result);

}  // namespace velquin
