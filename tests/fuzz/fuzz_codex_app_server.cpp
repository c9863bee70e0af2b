// Any bytes as what `codex app-server` prints, one line at a time, through a conversation
// that is open and answers every question. Whatever the lines, the protocol must write only
// JSON-RPC lines that parse, keep its events in the shared vocabulary, and refuse a
// request out of turn with an error instead of writing it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/conversation/codex_app_server_protocol.h"
#include "core/json/json.h"

namespace {

void check(const velquin::Result<velquin::ProtocolOutput, std::string>& output,
           velquin::ConversationProtocol& protocol) {
    if (!output) return;
    for (const auto& line : output->lines_to_write) {
        velquin::JsonDocument document(line);
        if (!document.ok() || document.root().type() != velquin::JsonType::Object) std::abort();
    }
    for (const auto& event : output->events) {
        const char* standard = velquin::standard_event_type(event.payload);
        if (!standard || event.type != standard) std::abort();
    }
    for (size_t i = 0; i < output->permission_requests.size(); ++i) {
        auto answered = protocol.answer_permission(output->permission_requests[i], {i % 2 == 0, "no"});
        if (!answered) std::abort();  // a question just put is always answerable
        check(answered, protocol);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    velquin::RunRequest request;
    request.model = "m";
    velquin::CodexAppServerProtocol protocol(
        velquin::codex_thread_settings(velquin::RunnerOptions{}, request));
    check(protocol.open("first"), protocol);
    while (!input.empty()) {
        const size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line.empty()) continue;
        auto decoded = protocol.decode(line);
        if (!decoded) continue;
        check(decoded, protocol);
        // Between lines, what a caller may ask at any moment.
        if (line.size() % 3 == 0) check(protocol.interrupt(), protocol);
        if (line.size() % 5 == 0) check(protocol.send_user_message("next"), protocol);
    }
    return 0;
}
