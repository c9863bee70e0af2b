/*
 * Drives a JSON-RPC conversation with an app server and turns its traffic into the events a
 * one-shot run emits. open writes initialize, initialized and thread/start in one batch. It holds
 * the first prompt until thread/start answers with a thread id, and only then is turn/start sent.
 * Each request id is stored in awaiting_ with what it asked for, and on_response uses that to set
 * the thread id and turn id or to fail the turn. decode sorts every line into a server request,
 * notification or response. Approval requests become permission requests, kept in asked_ until
 * answered. Usage arrives as running thread totals, and each turn's use is the difference from the
 * total at turn/started.
 */
#include "core/conversation/codex_app_server_protocol.h"

#include <cstdint>

#include "core/conversation/rpc_message.h"
#include "core/json/json.h"

namespace velquin {

namespace {

// The client identification sent as the params of initialize.
const std::string kInitializeParams = R"({"clientInfo":{"name":"velquin","version":"0.1.0"}})";
// JSON-RPC's "method not found": the answer to a server request we do not handle.
constexpr int kMethodNotFound = -32601;
// How much of a malformed line its error text quotes.
constexpr size_t kQuotedLineBytes = 200;

// "commandExecution" -> "command_execution", "inProgress" -> "in_progress": the app
// server's names in the spelling of `codex exec --json`.
std::string snake_case(std::string_view name) {
    // Each capital becomes an underscore plus its lower case, so a leading capital gives a leading
    // underscore ("Foo" -> "_foo") and a run of capitals splits letter by letter ("ID" -> "_i_d").
    std::string out;
    // The extra 4 bytes leave room for a few underscores; a name with more capitals simply grows
    // the string.
    out.reserve(name.size() + 4);
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

std::string exec_item_type(std::string_view type) {
    // The one item whose one-shot name is not its app-server name in snake case.
    if (type == "collabAgentToolCall") return "collab_tool_call";
    return snake_case(type);
}

std::string quoted_line(std::string_view line) {
    // For example, a 250-byte line is quoted as its first 200 bytes followed by "...".
    if (line.size() <= kQuotedLineBytes) return std::string(line);
    return std::string(line.substr(0, kQuotedLineBytes)) + "...";
}

// A text member, null counting as absent.
bool read_optional_text(JsonValue value, std::string& out) {
    // A null leaves out unchanged; any other non-string fails the read.
    return value.is_null() || value.read_string(out);
}

bool read_file_change(JsonValue value, FileChange& change) {
    // kind is a nested object whose "type" string becomes change.kind; for example
    // {"kind":{"type":X}} gives kind X.
    static constexpr JsonKey kKeys[] = {{"path", 0}, {"kind", 1}};
    return value.read_record("FileChange", kKeys, [&](uint8_t field, JsonValue v) {
        if (field == 0) return v.read_string(change.path);
        static constexpr JsonKey kKindKeys[] = {{"type", 0}};
        return v.read_record("FileChangeKind", kKindKeys,
                             [&](uint8_t, JsonValue type) { return type.read_string(change.kind); });
    });
}

// One app-server item as the item of a one-shot run: the same type names, statuses and
// fields; its raw text is the app server's own.
bool read_item(JsonValue value, Item& item, std::string& app_type) {
    enum : uint8_t {
        kType, kId, kText, kCommand, kOutput, kExitCode, kStatus, kChanges, kTool, kSender,
        kReceivers, kSummary
    };
    static constexpr JsonKey kKeys[] = {
        {"type", kType},         {"id", kId},
        {"text", kText},         {"command", kCommand},
        {"aggregatedOutput", kOutput}, {"exitCode", kExitCode},
        {"status", kStatus},     {"changes", kChanges},
        {"tool", kTool},         {"senderThreadId", kSender},
        {"receiverThreadIds", kReceivers}, {"summary", kSummary},
    };
    // The text fields are gathered in locals and copied to the item only after the whole record
    // has been read and its type is known. exit_code, changes and receiver ids are written into
    // the item as they are read.
    std::string text, command, output, status, tool, sender, id, summary;
    // Records that a "summary" key was present even when it is null or empty, which decides where
    // a reasoning item's text comes from.
    bool has_summary = false;
    const bool ok = value.read_record("ThreadItem", kKeys, [&](uint8_t field, JsonValue v) {
        switch (field) {
            case kType: return v.read_string(app_type);
            case kId: return v.read_string(id);
            case kText: return read_optional_text(v, text);
            case kCommand: return read_optional_text(v, command);
            case kOutput: return read_optional_text(v, output);
            case kStatus: return read_optional_text(v, status);
            case kTool: return read_optional_text(v, tool);
            case kSender: return read_optional_text(v, sender);
            case kExitCode: {
                if (v.is_null()) return true;
                int32_t code = 0;
                if (!v.read_int32(code)) return false;
                item.exit_code = code;
                return true;
            }
            case kChanges:
                if (v.is_null()) return true;
                return v.read_array([&](JsonValue change) {
                    // Each change is appended first and then filled, so a failed read leaves a
                    // partly filled entry behind a false result.
                    return read_file_change(change, item.changes.emplace_back());
                });
            case kReceivers: return v.is_null() || v.read_strings(item.receiver_thread_ids);
            default:
                // A reasoning item's summary parts, which its summary deltas spell out.
                has_summary = true;
                if (v.is_null()) return true;
                return v.read_array([&](JsonValue part) {
                    std::string piece;
                    if (!part.read_string(piece)) return false;
                    summary += piece;
                    return true;
                });
        }
    });
    if (!ok) return false;
    // The item is classified by its one-shot name, after the app-server name has been converted.
    const std::string type = exec_item_type(app_type);
    item.kind = classify_item_type(type);
    item.type = type;
    item.id = id;
    // A reasoning item with a "summary" key takes the joined parts: ["a","b"] gives "ab". A null
    // summary gives "" even when "text" is set. Other kinds always use "text".
    item.text = has_summary && item.kind == ItemType::Reasoning ? summary : text;
    item.command = command;
    item.aggregated_output = output;
    // Statuses are snake-cased too, so "inProgress" becomes "in_progress".
    item.status = snake_case(status);
    item.tool = tool;
    item.sender_thread_id = sender;
    // The raw text is the app server's own item, not a one-shot rendering of it.
    item.raw = value.raw();
    return true;
}

bool read_usage_counts(JsonValue value, Usage& usage) {
    enum : uint8_t { kTotal, kInput, kCached, kCacheWrite, kOutput, kReasoning };
    static constexpr JsonKey kKeys[] = {
        {"totalTokens", kTotal},   {"inputTokens", kInput},
        {"cachedInputTokens", kCached}, {"cacheWriteInputTokens", kCacheWrite},
        {"outputTokens", kOutput}, {"reasoningOutputTokens", kReasoning},
    };
    // The slots are indexed by the enum values, so their order must match the enum and kKeys.
    int64_t* slots[] = {&usage.total_tokens, &usage.input_tokens, &usage.cached_input_tokens,
                        &usage.cache_creation_input_tokens, &usage.output_tokens,
                        &usage.reasoning_output_tokens};
    return value.read_record("TokenUsageBreakdown", kKeys, [&](uint8_t field, JsonValue v) {
        // A null leaves its slot at the value it already had.
        return v.is_null() || v.read_int64(*slots[field]);
    });
}

// a - b, saturating: the counts come from the agent and may be anything.
int64_t difference(int64_t a, int64_t b) {
    int64_t out = 0;
    // On overflow the result clamps by the sign of b. For example, INT64_MIN - 1 gives INT64_MIN,
    // and INT64_MAX - (-1) gives INT64_MAX.
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

// What the thread used since `before`: the app server reports running totals, a
// one-shot run the use of its one turn.
Usage usage_since(const Usage& now, const Usage& before) {
    // Each counter is subtracted on its own; for example, input totals of 6200 now and 5000 before
    // give 1200 used.
    Usage used;
    used.input_tokens = difference(now.input_tokens, before.input_tokens);
    used.cached_input_tokens = difference(now.cached_input_tokens, before.cached_input_tokens);
    used.cache_creation_input_tokens =
        difference(now.cache_creation_input_tokens, before.cache_creation_input_tokens);
    used.output_tokens = difference(now.output_tokens, before.output_tokens);
    used.reasoning_output_tokens =
        difference(now.reasoning_output_tokens, before.reasoning_output_tokens);
    used.total_tokens = difference(now.total_tokens, before.total_tokens);
    return used;
}

// Reads `object.name.name2...` as a sub-value; nullopt when a step is missing or null.
std::optional<JsonValue> member(JsonValue object, std::initializer_list<std::string_view> path) {
    // Each step requires an object; a missing step makes every later step return nullopt.
    std::optional<JsonValue> current = object;
    for (std::string_view name : path) {
        if (!current || current->type() != JsonType::Object) return std::nullopt;
        const JsonKey keys[] = {{name, 0}};
        std::optional<JsonValue> found;
        current->read_record("Member", keys, [&](uint8_t, JsonValue v) {
            // A null member leaves found empty, so it is treated like a missing one.
            if (!v.is_null()) found = v;
            return true;
        });
        current = found;
    }
    return current;
}

std::string text_at(JsonValue object, std::initializer_list<std::string_view> path) {
    std::string text;
    // A missing value and a non-string one both give "", so callers cannot tell the two apart.
    if (auto value = member(object, path); value && value->type() == JsonType::String) {
        value->read_string(text);
    }
    return text;
}

}  // namespace

// One line from the server, split into the members JSON-RPC gives it. Views point into
// the document, which lives for the call to decode().
struct CodexAppServerProtocol::Incoming {
    std::string_view line;
    std::optional<JsonValue> id;
    std::string method;
    // Kept apart from method because a method that is present but an empty string still marks a
    // request or notification.
    bool has_method = false;
    std::optional<JsonValue> params;
    std::optional<JsonValue> result;
    std::optional<JsonValue> error;
};

// Model and directory are set only when given. The sandbox and approval policy come from
// codex_safety with the runner's defaults, and a thread is ephemeral unless the request is
// persistent.
CodexThreadSettings codex_thread_settings(const RunnerOptions& options, const RunRequest& request) {
    CodexThreadSettings settings;
    if (is_given(request.model)) settings.model = request.model;
    if (is_given(request.dir)) settings.cwd = request.dir;
    const CodexSafety safety = codex_safety(request, options.default_sandbox, options.default_approval);
    settings.sandbox = safety.sandbox;
    settings.approval_policy = safety.approval_policy;
    settings.ephemeral = !request.persistent;
    return settings;
}

CodexAppServerProtocol::CodexAppServerProtocol(CodexThreadSettings settings)
    : settings_(std::move(settings)) {}

uint64_t CodexAppServerProtocol::write_request(ProtocolOutput& out, std::string_view method,
                                               std::string params) {
    // Ids start at 1 and grow by one per request within this instance; on_response reads them back
    // as unsigned integers.
    const uint64_t id = ++next_id_;
    out.lines_to_write.push_back(encode_rpc_request(id, method, std::move(params)));
    return id;
}

Result<ProtocolOutput, std::string> CodexAppServerProtocol::open(std::string_view first_prompt) {
    // A protocol opens once, and open sets opened_ whatever the server later answers.
    if (opened_) return std::string("the conversation is already open");
    opened_ = true;
    ProtocolOutput out;
    awaiting_[write_request(out, "initialize", kInitializeParams)] = Pending::Initialize;
    // The notification follows initialize at once without waiting for its answer; all three lines
    // go out in the same batch.
    out.lines_to_write.push_back(encode_rpc_notification("initialized", "{}"));
    // Optional members carry their own trailing comma, and ephemeral closes the object, giving for
    // example {"model":"m","sandbox":...,"approvalPolicy":...,"ephemeral":true}.
    std::string params = "{";
    if (settings_.model) params += "\"model\":" + json_string_text(*settings_.model) + ",";
    if (settings_.cwd) params += "\"cwd\":" + json_string_text(*settings_.cwd) + ",";
    params += "\"sandbox\":" + json_string_text(settings_.sandbox) + ",";
    params += "\"approvalPolicy\":" + json_string_text(settings_.approval_policy) + ",";
    params += std::string("\"ephemeral\":") + (settings_.ephemeral ? "true" : "false") + "}";
    awaiting_[write_request(out, "thread/start", std::move(params))] = Pending::ThreadStart;
    // The first prompt waits here because turn/start needs the thread id.
    held_message_ = std::string(first_prompt);
    // Set already, so send_user_message is refused during start-up, and interrupt reports that the
    // turn has not started.
    turn_running_ = true;
    return out;
}

void CodexAppServerProtocol::start_turn(ProtocolOutput& out, std::string_view text) {
    std::string params = "{\"input\":[{\"text\":" + json_string_text(text) +
                         ",\"type\":\"text\"}],\"threadId\":" + json_string_text(thread_id_) + "}";
    awaiting_[write_request(out, "turn/start", std::move(params))] = Pending::TurnStart;
    turn_running_ = true;
    interrupting_ = false;
    // Cleared so interrupt waits for the new turn's id from the turn/start answer or turn/started.
    turn_id_.clear();
}

Result<ProtocolOutput, std::string> CodexAppServerProtocol::send_user_message(std::string_view text) {
    if (!opened_) return std::string("the conversation is not open");
    if (ended_) return std::string("the conversation has ended");
    if (turn_running_) {
        return std::string("a turn is still running: send the next message when it has ended");
    }
    ProtocolOutput out;
    start_turn(out, text);
    return out;
}

Result<ProtocolOutput, std::string> CodexAppServerProtocol::interrupt() {
    // After the conversation ends, every interrupt reports no running turn.
    if (ended_ || !turn_running_) return std::string("no turn is running");
    if (interrupting_) return std::string("the turn is already being interrupted");
    if (turn_id_.empty()) {
        // turn/interrupt names the turn, which the server has not told yet.
        return std::string("the turn has not started yet: interrupt once it started");
    }
    ProtocolOutput out;
    std::string params = "{\"threadId\":" + json_string_text(thread_id_) +
                         ",\"turnId\":" + json_string_text(turn_id_) + "}";
    awaiting_[write_request(out, "turn/interrupt", std::move(params))] = Pending::TurnInterrupt;
    interrupting_ = true;
    return out;
}

Result<ProtocolOutput, std::string> CodexAppServerProtocol::answer_permission(
    const PermissionRequest& request, const PermissionDecision& decision) {
    // asked_ maps the server's id to the granted-permissions JSON for the "permissions" kind, and
    // to an empty string for other kinds.
    auto asked = asked_.find(request.id);
    if (asked == asked_.end()) {
        return "no permission request " + request.id + " is waiting for an answer";
    }
    std::string result;
    if (request.kind == "permissions") {
        // A grant names what it grants: all that was asked, for this turn; a denial none.
        result = decision.allow ? "{\"permissions\":" + asked->second + ",\"scope\":\"turn\"}"
                                : std::string("{\"permissions\":{}}");
    } else {
        // The approval answers carry no reason: a denial is "decline", which lets the agent
        // go on with the turn ("cancel" would end it).
        result = decision.allow ? R"({"decision":"accept"})" : R"({"decision":"decline"})";
    }
    ProtocolOutput out;
    // request.id holds the raw JSON text of the server's id, as on_server_request stored it.
    out.lines_to_write.push_back(encode_rpc_response(request.id, result));
    // Erased after answering, so a second answer to the same request is refused.
    asked_.erase(asked);
    return out;
}

EventValue CodexAppServerProtocol::event(EventPayload payload, std::string_view raw) const {
    EventValue value = make_event(std::move(payload));
    // Events made before thread/start has answered carry an empty thread id.
    value.thread_id = thread_id_;
    value.raw = raw;
    return value;
}

void CodexAppServerProtocol::end_turn(ProtocolOutput& out, EventPayload ending,
                                      std::string_view raw) {
    out.events.push_back(event(std::move(ending), raw));
    out.turn_ended = true;
    // Resetting here lets send_user_message start the next turn and keeps interrupt from naming
    // the ended turn.
    turn_running_ = false;
    interrupting_ = false;
    turn_id_.clear();
}

Result<ProtocolOutput, std::string> CodexAppServerProtocol::decode(std::string_view line) {
    JsonDocument document(line);
    Incoming message;
    message.line = line;
    enum : uint8_t { kId, kMethod, kParams, kResult, kError };
    static constexpr JsonKey kKeys[] = {
        {"id", kId}, {"method", kMethod}, {"params", kParams}, {"result", kResult},
        {"error", kError},
    };
    const bool read = document.ok() &&
                      document.root().read_record("JsonRpcMessage", kKeys, [&](uint8_t field, JsonValue v) {
                          // A null member counts as absent, so "id":null makes the line a
                          // notification or a bare reply.
                          if (v.is_null()) return true;
                          switch (field) {
                              case kId: message.id = v; return true;
                              case kMethod:
                                  message.has_method = true;
                                  return v.read_string(message.method);
                              case kParams: message.params = v; return true;
                              case kResult: message.result = v; return true;
                              default: message.error = v; return true;
                          }
                      });
    if (!read) {
        return "codex app-server sent a line that is not JSON-RPC (" + document.error() +
               "): " + quoted_line(line);
    }
    ProtocolOutput out;
    // A method with an id is a server request, a method alone is a notification, and an id alone
    // is a response to one of ours.
    if (message.has_method && message.id) {
        on_server_request(message, out);
    } else if (message.has_method) {
        on_notification(message, out);
    } else if (message.id) {
        on_response(message, out);
    } else {
        return "codex app-server sent a line that is neither a request, a notification nor a "
               "response: " + quoted_line(line);
    }
    return out;
}

void CodexAppServerProtocol::on_response(const Incoming& message, ProtocolOutput& out) {
    uint64_t id = 0;
    // Ids that are not unsigned integers are ignored; our requests only use those.
    if (!message.id->read_uint64(id)) return;  // not an id of ours
    auto awaited = awaiting_.find(id);
    if (awaited == awaiting_.end()) return;
    const Pending what = awaited->second;
    // The entry is erased before the ended_ check, so answers that arrive after the end are
    // dropped without leaving entries behind.
    awaiting_.erase(awaited);
    if (ended_) return;
    std::string error;
    if (message.error) {
        // The error's "message" is used when it is a string; otherwise the whole error object's
        // raw text.
        error = text_at(*message.error, {"message"});
        if (error.empty()) error = std::string(message.error->raw());
    }
    switch (what) {
        case Pending::Initialize:
            // A successful initialize needs no event; the next step is thread/start's answer.
            if (message.error) {
                // Nothing runs without the handshake: the first turn fails, and with it the
                // conversation (thread/start's refusal, which follows, is not reported again).
                end_turn(out, TurnFailed{{}, "codex app-server refused initialize: " + error},
                         message.line);
                out.conversation_ended = ended_ = true;
                held_message_.reset();
            }
            return;
        case Pending::ThreadStart: {
            // The thread id comes from result.thread.id; a missing or non-string one counts as a
            // failure.
            if (message.result) thread_id_ = text_at(*message.result, {"thread", "id"});
            if (message.error || thread_id_.empty()) {
                if (error.empty()) error = "thread/start answered without a thread id";
                // The first turn never started: it fails, and no later one can run.
                end_turn(out, TurnFailed{{}, "codex app-server could not start the thread: " + error},
                         message.line);
                out.conversation_ended = ended_ = true;
                held_message_.reset();
                return;
            }
            out.events.push_back(event(ThreadStarted{thread_id_}, message.line));
            // The prompt held by open becomes the first turn, sent in the same output as
            // ThreadStarted.
            if (held_message_) {
                std::string text = std::move(*held_message_);
                held_message_.reset();
                start_turn(out, text);
            }
            return;
        }
        case Pending::TurnStart:
            if (message.error) {
                end_turn(out, TurnFailed{{}, "codex app-server refused the turn: " + error}, message.line);
                return;
            }
            // An id already taken from turn/started is kept; this only fills it when the
            // notification has not come yet.
            if (message.result && turn_id_.empty()) turn_id_ = text_at(*message.result, {"turn", "id"});
            return;
        case Pending::TurnInterrupt:
            if (message.error) {
                // Cleared so the caller may try the interrupt again.
                interrupting_ = false;
                out.events.push_back(event(ErrorEvent{"codex app-server refused the interrupt: " + error},
                                           message.line));
            }
            return;
    }
}

void CodexAppServerProtocol::on_notification(const Incoming& message, ProtocolOutput& out) {
    const std::string& method = message.method;
    // Notifications without params produce nothing.
    if (!message.params) return;
    const JsonValue params = *message.params;
    if (method == "turn/started") {
        turn_id_ = text_at(params, {"turn", "id"});
        // A snapshot of the running total, from which turn/completed works out this turn's use.
        total_at_turn_start_ = thread_total_;
        out.events.push_back(event(TurnStarted{}, message.line));
    } else if (method == "turn/completed") {
        const std::string status = text_at(params, {"turn", "status"});
        // For example, totals of 6200 input tokens at completion and 5000 at turn/started give
        // 1200 for the turn.
        Usage used = usage_since(thread_total_, total_at_turn_start_);
        if (status == "completed") {
            end_turn(out, TurnCompleted{std::move(used)}, message.line);
        } else if (status == "interrupted") {
            end_turn(out, TurnFailed{std::move(used), "turn interrupted"}, message.line);
        } else {
            std::string error = text_at(params, {"turn", "error", "message"});
            // For any other status without an error message, such as "failed", the text becomes
            // "turn failed".
            if (error.empty()) error = "turn " + status;
            end_turn(out, TurnFailed{std::move(used), std::move(error)}, message.line);
        }
    } else if (method == "item/started" || method == "item/completed") {
        auto raw_item = member(params, {"item"});
        if (!raw_item) return;
        Item item;
        std::string app_type;
        if (!read_item(*raw_item, item, app_type)) return;
        // Items of the user's own message are read but not reported.
        if (app_type == "userMessage") return;  // the caller's own words
        const bool started = method == "item/started";
        // A one-shot run shows messages and reasoning only once they are complete; their
        // text arrives in deltas meanwhile.
        if (started && (item.kind == ItemType::AgentMessage || item.kind == ItemType::Reasoning)) {
            return;
        }
        if (started) {
            out.events.push_back(event(ItemStarted{std::move(item)}, message.line));
        } else {
            out.events.push_back(event(ItemCompleted{std::move(item)}, message.line));
        }
    } else if (method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta") {
        Item item;
        item.kind = method == "item/agentMessage/delta" ? ItemType::AgentMessage : ItemType::Reasoning;
        // A delta item carries only its kind, item id and a chunk of text.
        item.type = item_type_text(item.kind);
        item.id = text_at(params, {"itemId"});
        item.text = text_at(params, {"delta"});
        out.events.push_back(event(ItemDelta{std::move(item)}, message.line));
    } else if (method == "thread/tokenUsage/updated") {
        if (auto total = member(params, {"tokenUsage", "total"})) {
            Usage usage;
            // The total is replaced only when all counts read; a bad update keeps the previous
            // total.
            if (read_usage_counts(*total, usage)) thread_total_ = usage;
        }
    } else if (method == "warning") {
        // A one-shot run prints the agent's warnings as error items.
        Item item;
        item.kind = ItemType::Error;
        item.type = item_type_text(ItemType::Error);
        // The post-increment numbers warnings warning_0, warning_1 and so on.
        item.id = "warning_" + std::to_string(warnings_++);
        item.message = text_at(params, {"message"});
        item.raw = params.raw();
        out.events.push_back(event(ItemCompleted{std::move(item)}, message.line));
    } else if (method == "error") {
        out.events.push_back(event(ErrorEvent{text_at(params, {"error", "message"})}, message.line));
    }
    // Everything else (status changes, rate limits, diffs, output deltas of commands) has
    // no event of a one-shot run.
}

void CodexAppServerProtocol::on_server_request(const Incoming& message, ProtocolOutput& out) {
    // The id is kept as raw JSON, so a string id keeps its quotes: 7 is stored as 7 and "a" as "a"
    // with the quotes.
    const std::string id(message.id->raw());
    PermissionRequest request;
    request.id = id;
    request.raw = message.line;
    const std::string& method = message.method;
    std::string granted;
    if (message.params) {
        const JsonValue params = *message.params;
        request.cwd = text_at(params, {"cwd"});
        request.reason = text_at(params, {"reason"});
        request.arguments = params.raw();
        if (method == "item/commandExecution/requestApproval") {
            request.kind = "command";
            request.command = text_at(params, {"command"});
        } else if (method == "item/fileChange/requestApproval") {
            request.kind = "file_change";
        } else if (method == "item/permissions/requestApproval") {
            request.kind = "permissions";
            auto permissions = member(params, {"permissions"});
            // A request without permissions is treated as asking for none, "{}".
            granted = permissions ? std::string(permissions->raw()) : "{}";
            request.arguments = granted;
        }
    }
    // The kind stays empty for unknown methods and for requests without params; these are answered
    // with method-not-found, and no state is kept.
    if (request.kind.empty()) {
        out.lines_to_write.push_back(
            encode_rpc_error(id, kMethodNotFound, "velquin does not handle " + method));
        return;
    }
    // The granted text is empty for every kind except "permissions".
    asked_[id] = std::move(granted);
    out.permission_requests.push_back(std::move(request));
}

std::unique_ptr<ConversationProtocol> make_codex_app_server_protocol(const RunnerOptions& options,
                                                                     const RunRequest& request) {
    // Builds the settings from the runner options and the request at construction, so open needs
    // only the first prompt.
    return std::make_unique<CodexAppServerProtocol>(codex_thread_settings(options, request));
}

}  // namespace velquin
