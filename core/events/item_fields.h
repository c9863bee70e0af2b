// The fields of an item, in the order Python shows them, each named once. A text field
// (TEXT: its member of Item, its slot in the event record, its docstring) is a SharedText
// member of Item, an EventField slot, a text the event log stores and reads back, and a
// `str` property of PyItem read back from plain data and packed by PyItem's field table:
// adding one is a line here and the decoder that fills it. The other fields (OTHER) have
// types and storage of their own and are written out where they are used.
//
// The record keeps one escape bit per slot in 16 bits (event_record.h), which leaves room
// for two more text fields.
#pragma once

// `type` is the type text, known or not; `raw` is usually a slice of the line the item
// came from.
#define VELQUIN_ITEM_FIELDS(TEXT, OTHER)                                                            \
    TEXT(id, ItemId, "The item's id.")                                                              \
    TEXT(type, ItemType, "The item type: \"agent_message\", \"command_execution\", ... or the agent's own.") \
    TEXT(status, ItemStatus, "\"in_progress\", \"completed\", \"failed\", or \"\" when the agent gave none.") \
    TEXT(text, ItemText, "The text of a message or reasoning item.")                                \
    TEXT(message, ItemMessage, "The message of an error item.")                                     \
    TEXT(command, ItemCommand, "The command line of a command_execution item.")                     \
    TEXT(aggregated_output, ItemOutput, "The output a command printed.")                            \
    OTHER(exit_code)                                                                                \
    TEXT(raw, ItemRaw, "The item's JSON as the agent sent it.")                                     \
    OTHER(changes)                                                                                  \
    TEXT(tool, ItemTool, "The tool a tool-call item used.")                                         \
    TEXT(sender_thread_id, ItemSender, "The thread that sent a collab_tool_call.")                  \
    OTHER(receiver_thread_ids)

// For the expansions that use the text fields only.
#define VELQUIN_ITEM_SKIP_OTHER(name)
