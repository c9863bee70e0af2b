/*
 * Turns tool-use blocks into Items and fills them in from their results. start_tool_item
 * classifies the tool by name into a ToolKind. That kind fixes the item type and decides whether a
 * command or a file change is taken from the tool input. complete_tool_item then swaps in the
 * result's raw text, output and status. For results from user messages, it also reads the extra
 * details that the item's kind calls for, relying on the kind and changes that start_tool_item
 * set. Exit codes are searched in tool_use_result, then Grok's JSON-in-a-string content, then
 * "Exit code N" in the output.
 */
#include "core/events/tool_item.h"

#include <string>

#include "core/events/tool_result_text.h"
#include "core/json/json.h"

namespace velquin {
namespace {

// The tool families the stream tells apart; item_type_of maps several of them onto one item type.
enum class ToolKind { Command, EditFile, WriteFile, SubAgent, WebSearch, Plan, Mcp, Other };

// Matches the name exactly and case-sensitively against the table, so Write and write both count
// but WRITE does not; unlisted names fall to the mcp__ prefix test, then to Other.
ToolKind classify_tool(std::string_view name, bool grok) {
    struct Entry {
        std::string_view name;
        ToolKind kind;
    };
    static constexpr Entry kTools[] = {
        {"Bash", ToolKind::Command},          {"run_terminal_command", ToolKind::Command},
        {"Edit", ToolKind::EditFile},         {"MultiEdit", ToolKind::EditFile},
        {"NotebookEdit", ToolKind::EditFile}, {"search_replace", ToolKind::EditFile},
        {"Write", ToolKind::WriteFile},       {"write", ToolKind::WriteFile},
        {"Task", ToolKind::SubAgent},         {"Agent", ToolKind::SubAgent},
        {"spawn_subagent", ToolKind::SubAgent},
        {"WebSearch", ToolKind::WebSearch},   {"web_fetch", ToolKind::WebSearch},
        {"web_search", ToolKind::WebSearch},
        {"TodoWrite", ToolKind::Plan},        {"todo_write", ToolKind::Plan},
    };
    for (const Entry& entry : kTools) {
        if (entry.name == name) return entry.kind;
    }
    if (name.starts_with("mcp__")) return ToolKind::Mcp;
    // use_tool counts as an MCP call only on Grok lines; elsewhere it is Other.
    if (grok && name == "use_tool") return ToolKind::Mcp;
    return ToolKind::Other;
}

// Edits and writes share file_change; they differ only in the change kind that start_tool_item
// records.
const char* item_type_of(ToolKind kind) {
    switch (kind) {
        case ToolKind::Command: return "command_execution";
        case ToolKind::EditFile:
        case ToolKind::WriteFile: return "file_change";
        case ToolKind::SubAgent: return "collab_tool_call";
        case ToolKind::WebSearch: return "web_search";
        case ToolKind::Plan: return "plan_update";
        case ToolKind::Mcp: return "mcp_tool_call";
        case ToolKind::Other: break;
    }
    // Reached for Other, so an unknown tool becomes a plain tool_call.
    return "tool_call";
}

// Returns the first non-empty text in argument order, or an empty view when all of them are empty.
std::string_view first_non_empty(std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts) {
        if (!text.empty()) return text;
    }
    return {};
}

// {"exit_code": n} or {"exitCode": n}; nothing when unreadable or null.
std::optional<int32_t> exit_code_record(JsonValue value) {
    // Both spellings map to id 0, so either one fills code.
    static constexpr JsonKey kKeys[] = {{"exit_code", 0}, {"exitCode", 0}};
    std::optional<int32_t> code;
    bool readable = value.read_record("ToolUseResult", kKeys, [&](uint8_t, JsonValue v) {
        // A null code is accepted without emplacing, which leaves code empty; a value that is not
        // a record makes readable false.
        return v.is_null() || v.read_int32(code.emplace());
    });
    return readable ? code : std::nullopt;
}

// Only a JSON string yields a view; numbers, records and failed reads give nullopt.
std::optional<std::string_view> string_value(const std::optional<JsonValue>& value) {
    std::string_view text;
    if (value && value->type() == JsonType::String && value->read_string_view(text)) return text;
    return std::nullopt;
}

// The first exit code found, in order: the line's tool_use_result as a record, the same
// as a text saying "Exit code N", (Grok) the content string as a record, the output text.
std::optional<int32_t> exit_code_of(const Item& item, const ToolResultSource& result) {
    // tool_use_result may be a record or a string, so both forms are tried before moving on.
    if (result.tool_use_result) {
        if (auto code = exit_code_record(*result.tool_use_result)) return code;
        if (auto text = string_value(result.tool_use_result)) {
            if (auto code = parse_exit_code_text(*text)) return code;
        }
    }
    if (result.grok) {
        if (auto text = string_value(result.block.content)) {
            std::optional<int32_t> code;
            // Grok content is a string that may hold a JSON record; the lambda always returns
            // true, so a parse that finds no code just leaves code empty.
            read_json(*text, [&](JsonValue root) { return (code = exit_code_record(root), true); });
            if (code) return code;
        }
    }
    // Searches the output that complete_tool_item set just before, so that output must be filled
    // first. Example: an output ending in "Exit code 2" gives 2.
    if (auto code = parse_exit_code_text(item.aggregated_output)) return code;
    // No exit information: a success exited 0; a failure's code is unknown.
    if (result.block.is_error) return std::nullopt;
    return 0;
}

// The id of the sub-agent a result names: "agentId", "task_id" or "subagent_id".
std::optional<std::string> sub_agent_id(JsonValue value) {
    enum : uint8_t { kAgentId, kTaskId, kSubagentId };
    static constexpr JsonKey kKeys[] = {
        {"agentId", kAgentId}, {"task_id", kTaskId}, {"subagent_id", kSubagentId}};
    // One slot per enum id; first_non_empty then prefers agentId over task_id over subagent_id.
    std::string_view ids[3];
    bool readable = value.read_record("Wire", kKeys, [&](uint8_t field, JsonValue v) {
        return v.read_string_view(ids[field]);
    });
    // An unreadable record gives no id, even if some of its keys were read.
    std::string_view id = readable ? first_non_empty({ids[0], ids[1], ids[2]}) : std::string_view();
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

std::optional<std::string> receiver_of(const ToolResultSource& result) {
    // When tool_use_result is present, its answer is final, even if it is nullopt; Grok content is
    // consulted only when tool_use_result is absent.
    if (result.tool_use_result) return sub_agent_id(*result.tool_use_result);
    if (!result.grok) return std::nullopt;
    auto text = string_value(result.block.content);
    if (!text) return std::nullopt;
    std::optional<std::string> id;
    read_json(*text, [&](JsonValue root) { return (id = sub_agent_id(root), true); });
    return id;
}

// A write reported as {"type": "update"} edited an existing file; "create" made one.
void apply_change_kind(Item& item, const ToolResultSource& result) {
    // There must be a change to adjust; start_tool_item pushes one for edit and write tools.
    if (!result.tool_use_result || item.changes.empty()) return;
    static constexpr JsonKey kKeys[] = {{"type", 0}};
    std::string_view type;
    bool readable = result.tool_use_result->read_record(
        "ToolUseResult", kKeys, [&](uint8_t, JsonValue v) { return v.read_string_view(type); });
    if (!readable) return;
    // Any other type leaves the kind that start_tool_item chose: add for writes, update for edits.
    // Example: a Write whose result says update becomes an update.
    if (type == "create") item.changes.front().kind = "add";
    if (type == "update") item.changes.front().kind = "update";
}

}  // namespace

// grok enables the Grok-only names in classify_tool.
Item start_tool_item(const WireBlock& block, const SharedText& block_raw, bool grok) {
    // The block's own texts lie inside its raw JSON: slices of it cost nothing.
    Item item;
    item.id = block_raw.slice(block.id);
    item.status = item_status::in_progress();
    item.raw = block_raw;
    // Every tool item names its tool: the completed item's raw is the tool's result,
    // which does not say which tool ran.
    item.tool = block_raw.slice(block.name);
    const ToolKind kind = classify_tool(block.name, grok);
    // item.kind comes from the type text and item.type from that kind, so both describe the same
    // type.
    item.kind = classify_item_type(item_type_of(kind));
    item.type = item_type_text(item.kind);

    // An absent or unreadable input gives empty fields, so the command or path may be empty.
    const WireToolInput input = tool_input_of(block.input);
    switch (kind) {
        case ToolKind::Command:
            item.command = block_raw.slice(input.command);
            break;
        case ToolKind::EditFile:
        case ToolKind::WriteFile:
            // The path is the first non-empty of file_path, notebook_path, target_file and path,
            // since tools name the key differently.
            item.changes.push_back(FileChange{
                std::string(first_non_empty(
                    {input.file_path, input.notebook_path, input.target_file, input.path})),
                kind == ToolKind::WriteFile ? "add" : "update"});
            break;
        default:
            break;
    }
    return item;
}

void complete_tool_item(Item& item, const ToolResultSource& result) {
    // The result's JSON replaces the tool-use JSON; the tool's name stays in item.tool.
    item.raw = result.block_raw;
    // Output is set before exit_code_of runs, because that function searches it.
    item.aggregated_output = tool_result_text(result.block.content, result.grok);
    item.status = result.block.is_error ? item_status::failed() : item_status::completed();
    // Other results, such as an assistant's web_search_tool_result, stop at output and status.
    if (!result.from_user_message) return;
    switch (item.kind) {
        case ItemType::FileChange:
            apply_change_kind(item, result);
            break;
        case ItemType::CommandExecution:
            item.exit_code = exit_code_of(item, result);
            break;
        case ItemType::CollabToolCall:
            // receiver_thread_ids is replaced only when an id is found; otherwise it stays as it
            // was.
            if (auto receiver = receiver_of(result)) item.receiver_thread_ids = {std::move(*receiver)};
            break;
        default:
            break;
    }
}

}  // namespace velquin
