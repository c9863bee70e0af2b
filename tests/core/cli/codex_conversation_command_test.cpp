// build_codex_conversation_invocation: the `codex app-server` command line of a
// conversation, and the requests it refuses rather than run without what they ask for.
#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "core/cli/builders.h"

namespace velquin {
namespace {

using testing::Edit;
using testing::RefusalCase;
using testing::ScopedTmpdir;
using testing::expect_refusal;
using testing::make_request;
using testing::param_name;
using testing::show_args;

// Unlike the exec table, there are no default sandbox or approval here; the builder takes
// RunnerOptions instead.
struct ArgsCase {
    const char* name;
    Edit edit;
    std::vector<std::string> args;
};

// The sandbox, approval policy and model go to thread/start instead, so none of them is
// here whatever the request says.
const ArgsCase kArgsCases[] = {
    {"plain conversation", nullptr, {"app-server"}},
    {"thread settings stay off the command line",
     [](RunRequest& r) {
         // Model, sandbox, approval, bypass and persistence all leave "app-server" as the only
         // argument.
         r.model = "m";
         r.sandbox = SandboxMode::WorkspaceWrite;
         r.approval = ApprovalPolicy::Untrusted;
         r.dangerously_bypass_sandbox = true;
         r.persistent = true;
     },
     {"app-server"}},
    {"configuration as for codex exec",
     [](RunRequest& r) {
         r.strict_config = true;
         r.enable = {"a"};
         r.disable = {"b", "-c"};
         // The same spellings and dash-joining as exec apply. "-c" under --disable becomes
         // "--disable=-c", while "k=-v" stays a separate -c argument.
         r.config = {{"model_provider", "mock"}, {"", "x.y=1"}, {"k", "-v"}};
     },
     {"app-server", "--strict-config", "--enable", "a", "--disable", "b", "--disable=-c", "-c",
      "model_provider=mock", "-c", "x.y=1", "-c", "k=-v"}},
};

class CodexConversationArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CodexConversationArgs, CommandLine) {
    const ArgsCase& c = GetParam();
    auto built = build_codex_conversation_invocation(RunnerOptions{}, make_request(c.edit));
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(built->args, c.args) << show_args(built->args);
    // The protocol writes the prompt: nothing goes to standard input up front.
    EXPECT_TRUE(built->stdin_text.empty());
    // No temporary file is expected, since an inline schema is refused here.
    EXPECT_TRUE(built->temp_files.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CodexConversationArgs, ::testing::ValuesIn(kArgsCases),
                         [](const auto& info) { return param_name(info.param.name); });

TEST(CodexConversationArgs, TheConversationRunsInTheRequestsDirectory) {
    auto built = build_codex_conversation_invocation(
        RunnerOptions{}, make_request([](RunRequest& r) { r.dir = "/some/dir"; }));
    ASSERT_TRUE(built.ok());
    // The request's dir becomes the process working directory rather than a -C argument.
    EXPECT_EQ(built->working_dir, std::optional<std::string>("/some/dir"));
    EXPECT_EQ(built->args, std::vector<std::string>{"app-server"});
}

// Options of exec that a conversation cannot carry are refused, not dropped. Each message names
// the option followed by "is not supported in a codex conversation".
const RefusalCase kRefusals[] = {
    {"no prompt", [](RunRequest& r) { r.prompt.clear(); }, ErrorKind::PromptRequired, ""},
    {"claude's permission mode", [](RunRequest& r) { r.permission_mode = "plan"; },
     ErrorKind::InvalidRequest, "permission mode and tool filters require the claude agent"},
    {"resume by id", [](RunRequest& r) { r.resume_id = "t"; }, ErrorKind::InvalidRequest,
     "resume is not supported in a codex conversation"},
    {"resume last", [](RunRequest& r) { r.resume_last = true; }, ErrorKind::InvalidRequest,
     "resume is not supported in a codex conversation"},
    {"inline schema", [](RunRequest& r) { r.output_schema = "{}"; }, ErrorKind::InvalidRequest,
     "output schema is not supported in a codex conversation"},
    {"last message file", [](RunRequest& r) { r.output_last_message_path = "/o"; },
     ErrorKind::InvalidRequest, "output last message path is not supported in a codex conversation"},
    {"images", [](RunRequest& r) { r.images = {"/i.png"}; }, ErrorKind::InvalidRequest,
     "images is not supported in a codex conversation"},
    {"profile", [](RunRequest& r) { r.profile = "p"; }, ErrorKind::InvalidRequest,
     "profile is not supported in a codex conversation"},
    {"hooks bypass", [](RunRequest& r) { r.dangerously_bypass_hooks = true; },
     ErrorKind::InvalidRequest, "dangerously bypass hooks is not supported in a codex conversation"},
};

class CodexConversationRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CodexConversationRefusals, Refused) {
    // The builder takes no TMPDIR, so this directory only serves expect_refusal, and its emptiness
    // check holds trivially.
    ScopedTmpdir tmp;
    expect_refusal(build_codex_conversation_invocation(RunnerOptions{}, make_request(GetParam().edit)),
                   GetParam(), tmp);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodexConversationRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return param_name(info.param.name); });

}  // namespace
}  // namespace velquin
