#include "core/process/supervisor_protocol.h"

#include <charconv>
#include <string_view>

namespace velquin {

namespace {

constexpr std::string_view kStopLeftovers = "stop-leftovers";
constexpr std::string_view kKeepLeftovers = "keep-leftovers";
constexpr std::string_view kAgentMark = "--";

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
    const size_t mark = kFixed + candidate_count;
    if (mark + 1 >= static_cast<size_t>(argc) || argv[mark] != kAgentMark) return std::nullopt;
    command.candidates.assign(argv + kFixed, argv + mark);
    command.agent_argv.assign(argv + mark + 1, argv + argc);
    return command;
}

}  // namespace velquin
