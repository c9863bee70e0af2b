// RunRequest pieces: the three enumerations, given-ness of optional texts and
// the agent input text.
#include "core/request/run_request.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

// For every enumerator of all three enumerations, its text must parse back to that same
// enumerator.
TEST(ParseEnums, ExactTextsRoundTrip) {
    for (auto kind : {AgentKind::Codex, AgentKind::Claude, AgentKind::Grok}) {
        auto parsed = parse_agent_kind(agent_kind_text(kind));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed.value(), kind);
    }
    for (auto mode :
         {SandboxMode::ReadOnly, SandboxMode::WorkspaceWrite, SandboxMode::DangerFullAccess}) {
        auto parsed = parse_sandbox_mode(sandbox_mode_text(mode));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed.value(), mode);
    }
    for (auto policy :
         {ApprovalPolicy::Untrusted, ApprovalPolicy::OnRequest, ApprovalPolicy::Never}) {
        auto parsed = parse_approval_policy(approval_policy_text(policy));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed.value(), policy);
    }
}

// Fixes the exact texts: lowercase, with words joined by hyphens.
TEST(ParseEnums, TextsInSpecOrder) {
    EXPECT_STREQ(agent_kind_text(AgentKind::Codex), "codex");
    EXPECT_STREQ(agent_kind_text(AgentKind::Claude), "claude");
    EXPECT_STREQ(agent_kind_text(AgentKind::Grok), "grok");
    EXPECT_STREQ(sandbox_mode_text(SandboxMode::ReadOnly), "read-only");
    EXPECT_STREQ(sandbox_mode_text(SandboxMode::WorkspaceWrite), "workspace-write");
    EXPECT_STREQ(sandbox_mode_text(SandboxMode::DangerFullAccess), "danger-full-access");
    EXPECT_STREQ(approval_policy_text(ApprovalPolicy::Untrusted), "untrusted");
    EXPECT_STREQ(approval_policy_text(ApprovalPolicy::OnRequest), "on-request");
    EXPECT_STREQ(approval_policy_text(ApprovalPolicy::Never), "never");
}

// The parsers and the closed sets the package derives its checks from are one list.
TEST(ClosedSets, EveryValueParsesAndPrintsAsItself) {
    // closed_sets yields four sets. The first three are checked against the agent, sandbox and
    // approval parsers in that order. For the fourth, "permission mode", only its name is checked
    // here.
    auto sets = closed_sets();
    ASSERT_EQ(sets.size(), 4u);
    for (const char* text : sets[0].values) EXPECT_STREQ(agent_kind_text(parse_agent_kind(text).value()), text);
    for (const char* text : sets[1].values) EXPECT_STREQ(sandbox_mode_text(parse_sandbox_mode(text).value()), text);
    for (const char* text : sets[2].values) {
        EXPECT_STREQ(approval_policy_text(parse_approval_policy(text).value()), text);
    }
    EXPECT_STREQ(sets[3].name, "permission mode");
    // listed_values quotes each name in single quotes and joins them with a comma and a space, in
    // the order codex, claude, grok.
    EXPECT_EQ(listed_values(agent_names()), "'codex', 'claude', 'grok'");
}

TEST(ParseEnums, AnythingElseIsAnInvalidRequest) {
    // The bad texts cover the empty string, case variants, surrounding spaces, underscores and
    // missing hyphens. The last one is built with an explicit length of 3 so it keeps its embedded
    // NUL. Matching must be exact and case-sensitive.
    const std::string bad[] = {"", "Codex", "CODEX", " codex", "codex ", "Read-Only",
                               "read_only", "readonly", "NEVER", "on_request",
                               std::string("x\0y", 3)};
    for (const auto& text : bad) {
        auto agent = parse_agent_kind(text);
        ASSERT_FALSE(agent.ok()) << text;
        EXPECT_EQ(agent.error().kind(), ErrorKind::InvalidRequest);
        // The detail repeats the rejected text verbatim after a fixed prefix. closed_set names the
        // set the text failed against.
        EXPECT_EQ(agent.error().detail(), "unknown agent: " + text);
        EXPECT_EQ(agent.error().closed_set(), "agent");

        auto sandbox = parse_sandbox_mode(text);
        ASSERT_FALSE(sandbox.ok()) << text;
        EXPECT_EQ(sandbox.error().detail(), "unknown sandbox mode: " + text);

        auto approval = parse_approval_policy(text);
        ASSERT_FALSE(approval.ok()) << text;
        EXPECT_EQ(approval.error().detail(), "unknown approval policy: " + text);
        EXPECT_EQ(approval.error().closed_set(), "approval policy");
    }
    // Cross-enumeration texts are not accepted either.
    EXPECT_FALSE(parse_sandbox_mode("never").ok());
    EXPECT_FALSE(parse_approval_policy("read-only").ok());
    // "grok-4" is refused, so a known name followed by a suffix does not match.
    EXPECT_FALSE(parse_agent_kind("grok-4").ok());
}

// A default request has an empty prompt, every optional text unset, empty lists and maps, and all
// flags false.
TEST(RunRequest, DefaultsAreEmpty) {
    RunRequest request;
    EXPECT_EQ(request.prompt, "");
    EXPECT_FALSE(request.stdin_text);
    EXPECT_FALSE(request.sandbox);
    EXPECT_FALSE(request.approval);
    EXPECT_TRUE(request.add_dirs.empty());
    EXPECT_TRUE(request.config.empty());
    EXPECT_TRUE(request.env.empty());
    EXPECT_FALSE(request.persistent);
    EXPECT_FALSE(request.require_git_repo);
    EXPECT_FALSE(request.resume_last);
    EXPECT_FALSE(request.resume_all);
}

// is_given treats an empty string as not given, but a single space counts as given.
TEST(RunRequest, GivenMeansPresentAndNonEmpty) {
    EXPECT_FALSE(is_given(std::nullopt));
    EXPECT_FALSE(is_given(std::optional<std::string>("")));
    EXPECT_TRUE(is_given(std::optional<std::string>(" ")));
    EXPECT_TRUE(is_given(std::optional<std::string>("x")));
}

// With an empty prompt, stdin is returned unchanged and unwrapped. With a prompt, the text is the
// prompt, a blank line, then stdin between "<stdin>" and "</stdin>" lines, even when stdin is
// empty. A newline is always added after stdin: for example, "s\n" becomes "s\n\n</stdin>\n".
TEST(AgentInputText, Table) {
    struct Case {
        const char* name;
        std::string prompt;
        std::optional<std::string> stdin_text;
        std::string expected;
    };
    const Case cases[] = {
        {"prompt only", "fix it", std::nullopt, "fix it"},
        {"empty prompt, no stdin", "", std::nullopt, ""},
        {"prompt and stdin", "summarise", "line 1\nline 2",
         "summarise\n\n<stdin>\nline 1\nline 2\n</stdin>\n"},
        {"prompt and empty stdin", "p", "", "p\n\n<stdin>\n\n</stdin>\n"},
        {"stdin only, unchanged", "", "raw\ntext\n", "raw\ntext\n"},
        {"empty stdin only", "", "", ""},
        {"stdin with trailing newline keeps it", "p", "s\n", "p\n\n<stdin>\ns\n\n</stdin>\n"},
        {"no trimming of the prompt", "  p  ", "s", "  p  \n\n<stdin>\ns\n</stdin>\n"},
    };
    for (const auto& c : cases) {
        RunRequest request;
        request.prompt = c.prompt;
        request.stdin_text = c.stdin_text;
        EXPECT_EQ(agent_input_text(request), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velquin
