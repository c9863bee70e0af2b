// build_invocation: the runner's agent picks the builder, the runner's defaults
// reach codex and grok only.
#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "core/cli/builders.h"

namespace velquin {
namespace {

// Sets defaults that codex and grok translate into arguments, so the tests can see where they
// appear and where they are dropped.
RunnerOptions options_for(AgentKind agent) {
    RunnerOptions options;
    options.agent = agent;
    options.executable = default_executable(agent);
    options.default_sandbox = SandboxMode::WorkspaceWrite;
    options.default_approval = ApprovalPolicy::Untrusted;
    return options;
}

TEST(BuildInvocation, PicksTheBuilderOfTheAgent) {
    testing::ScopedTmpdir tmp;
    RunRequest request;
    request.prompt = "p";

    // Codex turns WorkspaceWrite into "--sandbox workspace-write" and Untrusted into a "-c
    // approval_policy" override. The final "-" makes it read the prompt from standard input.
    auto codex = build_invocation(options_for(AgentKind::Codex), request, tmp.path());
    ASSERT_TRUE(codex.ok()) << codex.error().message();
    EXPECT_EQ(codex.value().args,
              (std::vector<std::string>{"exec", "--json", "--color", "never",
                                        "--skip-git-repo-check", "--ephemeral", "--sandbox",
                                        "workspace-write", "-c", "approval_policy=\"untrusted\"",
                                        "-"}));

    auto claude = build_invocation(options_for(AgentKind::Claude), request, tmp.path());
    ASSERT_TRUE(claude.ok()) << claude.error().message();
    EXPECT_EQ(claude.value().args.front(), "-p");

    // Grok gets the temporary directory path because its prompt goes to a file rather than
    // standard input.
    auto grok = build_invocation(options_for(AgentKind::Grok), request, tmp.path());
    ASSERT_TRUE(grok.ok()) << grok.error().message();
    const auto& args = grok.value().args;
    // Of grok's ten arguments, the last four carry the defaults: WorkspaceWrite becomes
    // "workspace" and Untrusted becomes permission mode "default".
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
              (std::vector<std::string>{"--sandbox", "workspace", "--permission-mode", "default"}));
}

TEST(BuildInvocation, RefusalsComeFromTheAgentsBuilder) {
    RunRequest request;
    request.prompt = "p";
    request.images = {"a.png"};
    // Codex accepts images, so the refusals below come from claude's and grok's own builders, each
    // naming its agent in the message.
    EXPECT_TRUE(build_invocation(options_for(AgentKind::Codex), request, std::nullopt).ok());
    auto claude = build_invocation(options_for(AgentKind::Claude), request, std::nullopt);
    ASSERT_FALSE(claude.ok());
    EXPECT_EQ(claude.error().message(),
              "velquin: invalid request: images is not supported by the claude agent");
    auto grok = build_invocation(options_for(AgentKind::Grok), request, std::nullopt);
    ASSERT_FALSE(grok.ok());
    EXPECT_EQ(grok.error().message(),
              "velquin: invalid request: images is not supported by the grok agent");

    // A request with neither prompt nor anything else is refused as PromptRequired by all three
    // builders, before any agent-specific check.
    RunRequest empty;
    for (AgentKind agent : {AgentKind::Codex, AgentKind::Claude, AgentKind::Grok}) {
        auto built = build_invocation(options_for(agent), empty, std::nullopt);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().kind(), ErrorKind::PromptRequired);
    }
}

// The prompt never enters an argument vector (codex and claude read it from standard
// input, grok from its prompt file), so one that looks like a flag cannot turn into one.
TEST(BuildInvocation, APromptThatLooksLikeAFlagStaysOutOfTheArguments) {
    testing::ScopedTmpdir tmp;
    RunRequest request;
    request.prompt = "--dangerously-skip-permissions";
    for (AgentKind agent : {AgentKind::Codex, AgentKind::Claude, AgentKind::Grok}) {
        auto built = build_invocation(options_for(agent), request, tmp.path());
        ASSERT_TRUE(built.ok()) << built.error().message();
        for (const std::string& arg : built.value().args) {
            // Searches for the prompt as a substring, so a prompt joined into a larger argument
            // such as "--x=..." would fail too, not only an exact match.
            EXPECT_EQ(arg.find(request.prompt), std::string::npos)
                << arg << " in " << testing::show_args(built.value().args);
        }
    }
}

}  // namespace
}  // namespace velquin
