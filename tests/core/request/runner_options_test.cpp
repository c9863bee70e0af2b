// RunnerOptions: defaults, fallbacks and the one failure (an unknown agent).
#include "core/request/runner_options.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

// Unwraps make_runner_options. On error it records a non-fatal failure with the error's message
// and returns a default RunnerOptions, so the remaining checks still run.
RunnerOptions make(const RunnerOptionsInput& input) {
    auto options = make_runner_options(input);
    if (!options.ok()) {
        ADD_FAILURE() << options.error().message();
        return {};
    }
    return options.value();
}

// An empty input gives executable "codex", an event buffer of 1024, a stderr limit of 1048576 (1
// MiB), a scan limit of 67108864 (64 MiB), agent Codex, sandbox read-only and approval never.
TEST(RunnerOptions, AllDefaults) {
    const RunnerOptions options = make({});
    EXPECT_EQ(options.executable, "codex");
    EXPECT_TRUE(options.env.empty());
    EXPECT_EQ(options.event_buffer, 1024u);
    EXPECT_EQ(options.stderr_limit, 1048576u);
    EXPECT_EQ(options.scan_max_bytes, 67108864u);
    EXPECT_EQ(options.agent, AgentKind::Codex);
    EXPECT_EQ(options.default_sandbox, SandboxMode::ReadOnly);
    EXPECT_EQ(options.default_approval, ApprovalPolicy::Never);

    // A default-constructed RunnerOptions carries the same numbers and executable, so the struct
    // and make_runner_options cannot drift apart.
    const RunnerOptions plain;  // the record's own defaults agree
    EXPECT_EQ(plain.executable, "codex");
    EXPECT_EQ(plain.event_buffer, 1024u);
    EXPECT_EQ(plain.stderr_limit, 1048576u);
    EXPECT_EQ(plain.scan_max_bytes, 67108864u);
}

TEST(RunnerOptions, ExecutableFallsBackToTheAgentsProgram) {
    struct Case {
        std::optional<std::string> agent;
        std::optional<std::string> executable;
        AgentKind expected_agent;
        std::string expected_executable;
    };
    // An absent or empty executable falls back to the agent's own program, which is named like the
    // agent. Any other text, including a path or one with a space, is kept as given. An absent
    // agent means Codex.
    const Case cases[] = {
        {std::nullopt, std::nullopt, AgentKind::Codex, "codex"},
        {"codex", "", AgentKind::Codex, "codex"},
        {"claude", std::nullopt, AgentKind::Claude, "claude"},
        {"claude", "", AgentKind::Claude, "claude"},
        {"grok", std::nullopt, AgentKind::Grok, "grok"},
        {"grok", "/opt/bin/grok-cli", AgentKind::Grok, "/opt/bin/grok-cli"},
        {std::nullopt, "./my codex", AgentKind::Codex, "./my codex"},
    };
    for (const auto& c : cases) {
        RunnerOptionsInput input;
        input.agent = c.agent;
        input.executable = c.executable;
        const RunnerOptions options = make(input);
        EXPECT_EQ(options.agent, c.expected_agent);
        EXPECT_EQ(options.executable, c.expected_executable);
    }
    EXPECT_STREQ(default_executable(AgentKind::Claude), "claude");
}

TEST(RunnerOptions, NumbersZeroAndGiven) {
    RunnerOptionsInput zeros;
    zeros.event_buffer = 0;
    zeros.stderr_limit = 0;
    zeros.scan_max_bytes = 0;
    const RunnerOptions z = make(zeros);
    // Zero is handled per field: event_buffer and scan_max_bytes take their defaults, while a
    // stderr_limit of 0 is kept as given.
    EXPECT_EQ(z.event_buffer, 1024u);      // 0 falls back
    EXPECT_EQ(z.stderr_limit, 0u);         // 0 keeps nothing
    EXPECT_EQ(z.scan_max_bytes, 67108864u);  // 0 falls back

    RunnerOptionsInput given;
    given.event_buffer = 1;
    // Given values pass through unclamped, from as small as 1 up to 4294967295, the largest 32-bit
    // unsigned value.
    given.stderr_limit = 4294967295u;
    given.scan_max_bytes = 16;
    const RunnerOptions g = make(given);
    EXPECT_EQ(g.event_buffer, 1u);
    EXPECT_EQ(g.stderr_limit, 4294967295u);
    EXPECT_EQ(g.scan_max_bytes, 16u);
}

TEST(RunnerOptions, DefaultsParsedOrSilentlyFallBack) {
    struct Case {
        std::optional<std::string> sandbox;
        std::optional<std::string> approval;
        SandboxMode expected_sandbox;
        ApprovalPolicy expected_approval;
    };
    // Texts that do not parse exactly (wrong case, empty, unknown) fall back to read-only and
    // never without producing an error.
    const Case cases[] = {
        {"workspace-write", "on-request", SandboxMode::WorkspaceWrite, ApprovalPolicy::OnRequest},
        {"danger-full-access", "untrusted", SandboxMode::DangerFullAccess,
         ApprovalPolicy::Untrusted},
        {"read-only", "never", SandboxMode::ReadOnly, ApprovalPolicy::Never},
        {"Workspace-Write", "On-Request", SandboxMode::ReadOnly, ApprovalPolicy::Never},
        {"", "", SandboxMode::ReadOnly, ApprovalPolicy::Never},
        {"workspace", "always", SandboxMode::ReadOnly, ApprovalPolicy::Never},
    };
    for (const auto& c : cases) {
        RunnerOptionsInput input;
        input.default_sandbox = c.sandbox;
        input.default_approval = c.approval;
        const RunnerOptions options = make(input);
        EXPECT_EQ(options.default_sandbox, c.expected_sandbox) << *c.sandbox;
        EXPECT_EQ(options.default_approval, c.expected_approval) << *c.approval;
    }
}

TEST(RunnerOptions, EnvIsKeptInOrder) {
    RunnerOptionsInput input;
    // The env pairs keep their given order rather than being sorted: B stays before A.
    input.env = EnvPairs{{"B", "2"}, {"A", "1"}};
    EXPECT_EQ(make(input).env, (EnvPairs{{"B", "2"}, {"A", "1"}}));
}

// Every input pairs an unknown agent with the invalid default_sandbox "bogus". The error is still
// the agent's, because a bad sandbox text only falls back. The bad agent texts include the empty
// string and a trailing space.
TEST(RunnerOptions, UnknownAgentIsTheOnlyFailure) {
    for (const std::string text : {"Codex", "", "gpt", "claude "}) {
        RunnerOptionsInput input;
        input.agent = text;
        input.default_sandbox = "bogus";
        auto options = make_runner_options(input);
        ASSERT_FALSE(options.ok()) << text;
        EXPECT_EQ(options.error().kind(), ErrorKind::InvalidRequest);
        EXPECT_EQ(options.error().detail(), "unknown agent: " + text);
    }
}

}  // namespace
}  // namespace velquin
