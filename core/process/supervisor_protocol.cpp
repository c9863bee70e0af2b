/*
 * Turns a supervisor command into command-line arguments and back, packs a whole server request
 * into one buffer of NUL-terminated texts and unpacks it, and gives the supervisor helpers for
 * exec arrays and start reports. Decoding a request goes through the same argument parser as a
 * direct start, so both routes accept one argument format. Every reader returns nullopt on any
 * malformed piece rather than a partial result.
 */
#include "core/process/supervisor_protocol.h"

#include <unistd.h>

#include <charconv>
#include <string_view>

namespace velquin {

namespace {

constexpr std::string_view kStopLeftovers = "stop-leftovers";
constexpr std::string_view kKeepLeftovers = "keep-leftovers";
constexpr std::string_view kAgentMark = "--";

// Succeeds only if the whole text is a number of Number's type: "12" passes, while "", "12x" or a
// value out of range fails.
template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// <lifeline fd> <report fd> <grace ms> <stop signal> <leftovers> <n> <candidate>... -- <argv>...
std::vector<std::string> supervisor_arguments(const SupervisorCommand& command) {
    std::vector<std::string> args{
        std::to_string(command.lifeline_fd),
        std::to_string(command.exec_report_fd),
        std::to_string(command.grace.count()),
        std::to_string(command.stop_signal),
        std::string(command.stop_leftovers ? kStopLeftovers : kKeepLeftovers),
        std::to_string(command.candidates.size()),
    };
    args.insert(args.end(), command.candidates.begin(), command.candidates.end());
    args.emplace_back(kAgentMark);
    args.insert(args.end(), command.agent_argv.begin(), command.agent_argv.end());
    return args;
}

std::optional<SupervisorCommand> parse_supervisor_arguments(int argc, const char* const* argv) {
    // The six fixed arguments come before the candidates; fewer cannot be a command.
    constexpr int kFixed = 6;
    if (argc < kFixed) return std::nullopt;
    SupervisorCommand command;
    long long grace_ms = 0;
    size_t candidate_count = 0;
    const std::string_view leftovers = argv[4];
    if (!parse_number(argv[0], command.lifeline_fd) || !parse_number(argv[1], command.exec_report_fd) ||
        !parse_number(argv[2], grace_ms) || !parse_number(argv[3], command.stop_signal) ||
        !parse_number(argv[5], candidate_count) ||
        (leftovers != kStopLeftovers && leftovers != kKeepLeftovers)) {
        return std::nullopt;
    }
    command.grace = std::chrono::milliseconds(grace_ms);
    command.stop_leftovers = leftovers == kStopLeftovers;
    // The candidates sit between the fixed arguments and the mark. With two candidates the mark
    // must be argv[8], and since mark + 1 must be below argc, at least one agent argument must
    // follow, so argc is at least 10. The short-circuit leaves argv[mark] unread when it is past
    // the end.
    const size_t mark = kFixed + candidate_count;
    if (mark + 1 >= static_cast<size_t>(argc) || argv[mark] != kAgentMark) return std::nullopt;
    command.candidates.assign(argv + kFixed, argv + mark);
    command.agent_argv.assign(argv + mark + 1, argv + argc);
    return command;
}

namespace {

// A text is closed by a NUL, so the reader finds its end without a length.
void append_text(std::string& message, std::string_view text) {
    message.append(text);
    message.push_back('\0');
}

// A list is its size as a text followed by each item, so {"a","b"} becomes "2\0a\0b\0".
void append_list(std::string& message, const std::vector<std::string>& list) {
    append_text(message, std::to_string(list.size()));
    for (const auto& text : list) append_text(message, text);
}

// Reads the message's NUL-terminated texts in order.
class TextReader {
public:
    explicit TextReader(std::string_view message) : rest_(message) {}

    std::optional<std::string_view> next() {
        const auto end = rest_.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        const auto text = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        return text;
    }

    std::optional<std::vector<std::string>> list() {
        size_t count = 0;
        const auto counted = next();
        // Each item takes at least its NUL byte, so a count above the remaining bytes cannot be
        // met; rejecting it first keeps a bogus count from sizing the reserve.
        if (!counted || !parse_number(*counted, count) || count > rest_.size()) return std::nullopt;
        std::vector<std::string> texts;
        texts.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const auto text = next();
            if (!text) return std::nullopt;
            texts.emplace_back(*text);
        }
        return texts;
    }

    bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

// <supervisor arguments> <environment> <attributes> <0 | 1 working dir>, each list
// preceded by its length, every text NUL-terminated.
std::string encode_server_request(const ServerRequest& request) {
    std::string message;
    append_list(message, supervisor_arguments(request.command));
    append_list(message, request.environment);
    append_list(message, attribute_texts(request.attributes));
    append_text(message, request.working_dir ? "1" : "0");
    if (request.working_dir) append_text(message, *request.working_dir);
    return message;
}

std::optional<ServerRequest> decode_server_request(std::string_view message) {
    TextReader reader(message);
    auto arguments = reader.list();
    if (!arguments) return std::nullopt;
    std::vector<const char*> argv;
    // The pointers refer into `arguments`, which outlives the parse; the parsed command builds
    // strings of its own from them.
    for (const auto& argument : *arguments) argv.push_back(argument.c_str());
    auto command = parse_supervisor_arguments(static_cast<int>(argv.size()), argv.data());
    auto environment = reader.list();
    const auto attribute_list = reader.list();
    const auto attributes = attribute_list ? attributes_from_texts(*attribute_list) : std::nullopt;
    const auto has_dir = reader.next();
    if (!command || !environment || !attributes || !has_dir || (*has_dir != "0" && *has_dir != "1")) {
        return std::nullopt;
    }
    ServerRequest request{std::move(*command), std::move(*environment), std::nullopt, *attributes};
    if (*has_dir == "1") {
        const auto dir = reader.next();
        if (!dir) return std::nullopt;
        request.working_dir = std::string(*dir);
    }
    // Bytes left after the last field make the message malformed rather than ignored.
    if (!reader.at_end()) return std::nullopt;
    return request;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    // One slot more than the strings, for the terminating null that exec and environ expect; the
    // pointers stay valid only while `strings` is neither resized nor destroyed.
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void write_exec_report(int fd, ExecReportKind kind, int value) {
    // No report descriptor means there is nothing to report to.
    if (fd < 0) return;
    const ExecReport record{kind, value};
    ssize_t ignored = ::write(fd, &record, sizeof record);
    (void)ignored;
}

}  // namespace velquin
