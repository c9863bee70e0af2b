// build_grok_invocation: argument vectors, the prompt file, validation order
// and clean-up on failure.
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "core/cli/builders.h"

namespace velquin {
namespace {

using testing::kTempPath;
using testing::ScopedTmpdir;
using testing::RefusalCase;
using testing::expect_refusal;
using testing::Edit;
using testing::make_request;
using testing::param_name;
using testing::show_args;

// The fixed head of every grok command line, the prompt file's path last.
std::vector<std::string> head() {
    // The expected vectors all begin with these six entries, with "--prompt-file" at index 4 and
    // the prompt path at index 5 (RelativeTmpdir reads args.at(5)). kTempPath only marks the
    // path's place: with_temp_path swaps in the real path before each comparison, because the file
    // name is random.
    return {"--no-auto-update", "--output-format", "streaming-messages-json", "--verbatim",
            "--prompt-file", kTempPath};
}

// Appends rest after the fixed head. For example, head_plus({"--continue"}) gives seven entries
// with "--continue" last, so every case only has to spell out the part that varies.
std::vector<std::string> head_plus(std::initializer_list<std::string> rest) {
    auto args = head();
    args.insert(args.end(), rest);
    return args;
}

// ---------------------------------------------------------------------------------------
// Argument vectors

struct ArgsCase {
    // Passed to param_name to form the instantiated test's name.
    const char* name;
    // Applied by make_request to its base request before building. nullptr leaves the base
    // unchanged, which gives the default-only vectors below.
    Edit edit;
    // The full expected argument vector, with kTempPath where the prompt file's path goes.
    std::vector<std::string> args;
    // The agent-level sandbox and approval passed to build_grok_invocation. By the cases below, a
    // value set on the request wins over these, and while resuming the default sandbox is left out
    // but the default approval is not.
    SandboxMode default_sandbox = SandboxMode::ReadOnly;
    ApprovalPolicy default_approval = ApprovalPolicy::Never;
};

// Mapping shown by the cases: read-only gives read-only, workspace-write gives workspace, and
// danger-full-access gives off. Approval Never gives dontAsk, while Untrusted and OnRequest give
// default. An explicit permission_mode replaces the approval mapping, and the bypass flag replaces
// both.
const ArgsCase kArgsCases[] = {
    {"example: fresh run with defaults read-only and never", nullptr,
     head_plus({"--sandbox", "read-only", "--permission-mode", "dontAsk"})},
    {"every flag, in order",
     [](RunRequest& r) {
         // Every emitting field is set here so the vector fixes the order: --cwd, --model,
         // --agent, --sandbox, --permission-mode, one --allow then one --deny per tool in the
         // given order, --json-schema, and the resume flag last. "plan" replaces the dontAsk that
         // default Never would give.
         r.dir = "/w";
         r.model = "grok-4";
         r.profile = "coder";
         r.sandbox = SandboxMode::WorkspaceWrite;
         r.permission_mode = "plan";
         r.allowed_tools = {"read", "grep"};
         r.disallowed_tools = {"bash", "write"};
         r.output_schema = "{\"a\":1}";
         r.resume_id = "s-1";
         // persistent is set but adds nothing to the vector; the "persistent has no effect" case
         // checks the false side.
         r.persistent = true;
     },
     head_plus({"--cwd", "/w", "--model", "grok-4", "--agent", "coder", "--sandbox", "workspace",
                "--permission-mode", "plan", "--allow", "read", "--allow", "grep", "--deny", "bash",
                "--deny", "write", "--json-schema", "{\"a\":1}", "--resume", "s-1"})},
    {"default sandbox danger-full-access is off, not resuming", nullptr,
     head_plus({"--sandbox", "off", "--permission-mode", "default"}), SandboxMode::DangerFullAccess,
     ApprovalPolicy::Untrusted},
    {"default workspace-write and on-request", nullptr,
     head_plus({"--sandbox", "workspace", "--permission-mode", "default"}),
     SandboxMode::WorkspaceWrite, ApprovalPolicy::OnRequest},
    {"request sandbox and approval win over the defaults",
     [](RunRequest& r) {
         // The defaults are ReadOnly and Untrusted, yet the output is off and dontAsk, taken from
         // the request.
         r.sandbox = SandboxMode::DangerFullAccess;
         r.approval = ApprovalPolicy::Never;
     },
     head_plus({"--sandbox", "off", "--permission-mode", "dontAsk"}), SandboxMode::ReadOnly,
     ApprovalPolicy::Untrusted},
    {"request approval untrusted maps to default",
     [](RunRequest& r) { r.approval = ApprovalPolicy::Untrusted; },
     head_plus({"--sandbox", "read-only", "--permission-mode", "default"})},
    {"request approval on-request maps to default",
     [](RunRequest& r) { r.approval = ApprovalPolicy::OnRequest; },
     head_plus({"--sandbox", "read-only", "--permission-mode", "default"})},
    {"permission mode given ignores the default approval",
     [](RunRequest& r) { r.permission_mode = "acceptEdits"; },
     head_plus({"--sandbox", "read-only", "--permission-mode", "acceptEdits"}),
     SandboxMode::ReadOnly, ApprovalPolicy::Untrusted},
    {"bypass overrides sandbox, approval and permission mode",
     [](RunRequest& r) {
         // The bypass flag forces "--sandbox off" and "bypassPermissions", so the request's
         // read-only sandbox and "plan" mode never reach the vector.
         r.dangerously_bypass_sandbox = true;
         r.sandbox = SandboxMode::ReadOnly;
         r.permission_mode = "plan";
     },
     head_plus({"--sandbox", "off", "--permission-mode", "bypassPermissions"})},
    {"bypass with a request approval",
     [](RunRequest& r) {
         // A request approval alongside bypass is not a conflict and is dropped. Although
         // resume_last leaves the request sandbox unset, the "--sandbox off" pair still appears,
         // unlike the next case, and --continue comes last.
         r.dangerously_bypass_sandbox = true;
         r.approval = ApprovalPolicy::Untrusted;
         r.resume_last = true;
     },
     head_plus({"--sandbox", "off", "--permission-mode", "bypassPermissions", "--continue"})},
    {"resuming with the sandbox unset has no sandbox pair",
     [](RunRequest& r) { r.resume_last = true; },
     head_plus({"--permission-mode", "dontAsk", "--continue"})},
    {"resuming by id with the sandbox unset", [](RunRequest& r) { r.resume_id = "abc"; },
     head_plus({"--permission-mode", "default", "--resume", "abc"}), SandboxMode::WorkspaceWrite,
     ApprovalPolicy::OnRequest},
    {"resuming with the sandbox set keeps the pair",
     [](RunRequest& r) {
         // With a request sandbox, resuming keeps the pair. Compared with the two cases above,
         // only the default sandbox is withheld while resuming, and the default approval still
         // maps (OnRequest gives default).
         r.resume_last = true;
         r.sandbox = SandboxMode::ReadOnly;
     },
     head_plus({"--sandbox", "read-only", "--permission-mode", "dontAsk", "--continue"})},
    {"empty resume id is not resuming", [](RunRequest& r) { r.resume_id = ""; },
     head_plus({"--sandbox", "read-only", "--permission-mode", "dontAsk"})},
    {"empty optional texts count as absent",
     [](RunRequest& r) {
         // Empty strings behave as unset: no --cwd, --model, --agent or --json-schema is added.
         // The empty schema path is not read and does not clash with the empty inline schema, and
         // the empty last-message path is not refused as unsupported.
         r.dir = "";
         r.model = "";
         r.profile = "";
         r.permission_mode = "";
         r.output_schema = "";
         r.output_schema_path = "";
         r.output_last_message_path = "";
     },
     head_plus({"--sandbox", "read-only", "--permission-mode", "dontAsk"})},
    {"empty permission mode with a request approval is no conflict",
     [](RunRequest& r) {
         // The refusal table rejects an approval together with "plan", but an empty
         // permission_mode does not count as set, so Untrusted maps to default.
         r.permission_mode = "";
         r.approval = ApprovalPolicy::Untrusted;
     },
     head_plus({"--sandbox", "read-only", "--permission-mode", "default"})},
    {"values that start with '-' are joined to the option",
     [](RunRequest& r) {
         // Any value beginning with '-' becomes one "--opt=value" token, so it cannot be read as a
         // separate option. Each tool is judged on its own: "ok" stays a separate entry after
         // "--deny", while "-b" is joined.
         r.dir = "-d";
         r.model = "-m";
         r.profile = "--agent";
         r.permission_mode = "-p";
         r.allowed_tools = {"-a"};
         r.disallowed_tools = {"ok", "-b"};
         r.output_schema = "-1";
         r.resume_id = "--sandbox";
     },
     head_plus({"--cwd=-d", "--model=-m", "--agent=--agent", "--permission-mode=-p",
                "--allow=-a", "--deny", "ok", "--deny=-b", "--json-schema=-1",
                "--resume=--sandbox"})},
    {"persistent has no effect", [](RunRequest& r) { r.persistent = false; },
     head_plus({"--sandbox", "read-only", "--permission-mode", "dontAsk"})},
};

class GrokArgs : public ::testing::TestWithParam<ArgsCase> {};

// Builds each table case in a fresh directory and checks the vector, the prompt file, and that
// nothing else was produced.
TEST_P(GrokArgs, BuildsTheExpectedInvocation) {
    const ArgsCase& c = GetParam();
    ScopedTmpdir tmp;
    const RunRequest request = make_request(c.edit);
    // The directory is passed explicitly as the place for the prompt file; nothing here reads
    // TMPDIR.
    auto built = build_grok_invocation(request, c.default_sandbox, c.default_approval, tmp.path());
    ASSERT_TRUE(built.ok()) << built.error().message();
    const AgentInvocation& invocation = built.value();
    // The prompt file is the invocation's only temporary file. The rfind below at position 0 is a
    // starts-with test that places it directly in the given directory.
    ASSERT_EQ(invocation.temp_files.size(), 1u);
    const std::string& path = invocation.temp_files[0].path();
    EXPECT_EQ(path.rfind(tmp.path() + "/", 0), 0u) << path;
    const auto expected = testing::with_temp_path(c.args, path);
    EXPECT_EQ(invocation.args, expected)
        << "got      " << show_args(invocation.args) << "\nexpected " << show_args(expected);
    // The prompt travels through the file, so no stdin text is set. No working directory is set
    // either, even in the case that sets dir: the directory goes out as --cwd instead.
    EXPECT_EQ(invocation.stdin_text, "");
    EXPECT_FALSE(invocation.working_dir.has_value());
    // make_request's base prompt is written verbatim. This also shows the base request has a
    // prompt, which the "no prompt" refusal clears.
    EXPECT_EQ(testing::read_file(path), "hello");
    // Exactly one file in the directory means the build leaves no stray or partial files beside
    // the prompt.
    EXPECT_EQ(tmp.files().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, GrokArgs, ::testing::ValuesIn(kArgsCases),
                         [](const auto& info) { return param_name(info.param.name); });

// ---------------------------------------------------------------------------------------
// The prompt file

TEST(GrokPromptFile, HoldsTheAgentInputText) {
    struct Case {
        std::string prompt;
        std::optional<std::string> stdin_text;
        std::string content;
    };
    // With stdin text, the prompt is followed by a blank line and the text inside <stdin> tags
    // with a trailing newline. With an empty prompt, the stdin text is written alone, untagged. A
    // present but empty stdin still counts as input, so the last case builds an empty file,
    // whereas an unset stdin with no prompt is refused.
    const Case cases[] = {
        {"do it", std::nullopt, "do it"},
        {"do it", "data", "do it\n\n<stdin>\ndata\n</stdin>\n"},
        {"", "only stdin", "only stdin"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, so each case's name, content and mode checks see only its
        // own file.
        ScopedTmpdir tmp;
        RunRequest request;
        request.prompt = c.prompt;
        request.stdin_text = c.stdin_text;
        auto built = build_grok_invocation(request, SandboxMode::ReadOnly, ApprovalPolicy::Never,
                                           tmp.path());
        ASSERT_TRUE(built.ok()) << built.error().message();
        const std::string& path = built.value().temp_files.at(0).path();
        // The name is the prefix, six letters or digits, and ".md", taken after the last '/'.
        EXPECT_TRUE(std::regex_match(path.substr(path.rfind('/') + 1),
                                     std::regex("velquin-grok-prompt-[A-Za-z0-9]{6}\\.md")))
            << path;
        EXPECT_EQ(testing::read_file(path), c.content);
        // Owner read and write only, whatever the prompt holds.
        EXPECT_EQ(testing::permission_bits(path), 0600u);
        EXPECT_EQ(built.value().stdin_text, "");
    }
}

TEST(GrokPromptFile, DeletedWhenTheInvocationIsReleased) {
    ScopedTmpdir tmp;
    std::string path;
    {
        auto built = build_grok_invocation(make_request(nullptr), SandboxMode::ReadOnly,
                                           ApprovalPolicy::Never, tmp.path());
        ASSERT_TRUE(built.ok());
        // Moving the value out makes invocation the file's owner. Leaving the block destroys it,
        // which must delete the prompt file.
        AgentInvocation invocation = std::move(built).value();
        path = invocation.temp_files.at(0).path();
        EXPECT_TRUE(testing::file_exists(path));
    }
    EXPECT_FALSE(testing::file_exists(path));
    EXPECT_TRUE(tmp.files().empty());
}

TEST(GrokPromptFile, RelativeTmpdir) {
    testing::TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "/t").c_str(), 0700), 0);
    testing::ScopedCwd cwd(dir.path());
    // "t" is relative and is resolved against the working directory that ScopedCwd sets.
    auto built = build_grok_invocation(make_request(nullptr), SandboxMode::ReadOnly,
                                       ApprovalPolicy::Never, "t");
    ASSERT_TRUE(built.ok()) << built.error().message();
    // Index 5 holds the path after "--prompt-file". It must start with the absolute directory, not
    // with "t/".
    EXPECT_EQ(built.value().args.at(5).rfind(dir.path() + "/t/velquin-grok-prompt-", 0), 0u);
}

TEST(GrokPromptFile, CreationFailureIsAProcessError) {
    testing::TempDir dir;
    testing::write_file(dir.path() + "/plain", "x");
    // The message is "agent process error: " followed by the system text and number. The first
    // directory does not exist; the second sits under a regular file.
    const std::pair<std::string, std::string> cases[] = {
        {dir.path() + "/missing", "agent process error: No such file or directory (os error 2)"},
        {dir.path() + "/plain/x", "agent process error: Not a directory (os error 20)"},
    };
    for (const auto& [tmpdir, message] : cases) {
        auto built = build_grok_invocation(make_request(nullptr), SandboxMode::ReadOnly,
                                           ApprovalPolicy::Never, tmpdir);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().kind(), ErrorKind::Process);
        EXPECT_EQ(built.error().message(), message);
        // A failed creation leaves the parent directory exactly as it was, with "plain" as its
        // only entry.
        EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"plain"});
    }
}

TEST(GrokPromptFile, UnreadableSchemaFileDeletesThePromptFile) {
    testing::TempDir schemas;
    const std::string bad_utf8 = schemas.path() + "/bad.json";
    testing::write_file(bad_utf8, "\xfe\xff");
    // A missing file, a directory, and content that the expected message rejects as invalid UTF-8.
    // Each is a Process error, not an InvalidRequest.
    const std::pair<std::string, std::string> cases[] = {
        {schemas.path() + "/missing.json",
         "agent process error: No such file or directory (os error 2)"},
        {schemas.path(), "agent process error: Is a directory (os error 21)"},
        {bad_utf8, "agent process error: stream did not contain valid UTF-8"},
    };
    for (const auto& [schema_path, message] : cases) {
        ScopedTmpdir tmp;
        auto built = build_grok_invocation(make_request([&](RunRequest& r) {
                                               r.output_schema_path = schema_path;
                                           }),
                                           SandboxMode::ReadOnly, ApprovalPolicy::Never,
                                           tmp.path());
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().kind(), ErrorKind::Process);
        EXPECT_EQ(built.error().message(), message);
        // Whichever step fails, the prompt file must not remain in tmp.
        EXPECT_TRUE(tmp.files().empty()) << "the prompt file was left behind";
    }
}

TEST(GrokSchema, FileContentsArePassedAsText) {
    ScopedTmpdir tmp;
    testing::TempDir dir;
    const std::string path = dir.path() + "/schema.json";
    testing::write_file(path, "{\"type\":\"string\"}");
    // The schema comes from a file while resuming with no request sandbox. So the sandbox pair is
    // absent, default Never still gives dontAsk, and the file's contents, not its path, follow
    // --json-schema.
    auto built = build_grok_invocation(make_request([&](RunRequest& r) {
                                           r.output_schema_path = path;
                                           r.resume_last = true;
                                       }),
                                       SandboxMode::ReadOnly, ApprovalPolicy::Never, tmp.path());
    ASSERT_TRUE(built.ok()) << built.error().message();
    const auto expected = testing::with_temp_path(
        head_plus({"--permission-mode", "dontAsk", "--json-schema", "{\"type\":\"string\"}",
                   "--continue"}),
        built.value().temp_files.at(0).path());
    EXPECT_EQ(built.value().args, expected) << show_args(built.value().args);
}

// ---------------------------------------------------------------------------------------
// Validation order

std::string unsupported(const char* field) {
    // Builds the refusal message for a request field that this agent cannot honour, e.g. "images
    // is not supported by the grok agent".
    return std::string(field) + " is not supported by the grok agent";
}

const char* const kApprovalAndMode =
    "approval and permission mode are mutually exclusive for the grok agent";

// Checking order shown by the table: missing prompt, both schema sources, resume id with resume
// last, approval with permission mode, then the unsupported fields in table order from add dirs to
// resume all. Only the first failing check is reported.
const RefusalCase kRefusals[] = {
    {"no prompt and no stdin", [](RunRequest& r) { r.prompt = ""; }, ErrorKind::PromptRequired,
     ""},
    {"no prompt wins",
     [](RunRequest& r) {
         // An empty prompt with no stdin is refused first, even with an unsupported field and the
         // approval and mode conflict also present.
         r.prompt = "";
         r.add_dirs = {"a"};
         r.approval = ApprovalPolicy::Never;
         r.permission_mode = "plan";
     },
     ErrorKind::PromptRequired, ""},
    {"both schemas before everything else",
     [](RunRequest& r) {
         // Both schema sources are refused before the resume and approval conflicts that are also
         // set here.
         r.output_schema = "{}";
         r.output_schema_path = "/s";
         r.resume_id = "x";
         r.resume_last = true;
         r.approval = ApprovalPolicy::Never;
         r.permission_mode = "plan";
     },
     ErrorKind::InvalidRequest, "output schema path and inline schema are mutually exclusive"},
    {"resume id and last",
     [](RunRequest& r) {
         // Resume id and resume last together are refused before the approval and mode conflict.
         r.resume_id = "x";
         r.resume_last = true;
         r.approval = ApprovalPolicy::Never;
         r.permission_mode = "plan";
     },
     ErrorKind::InvalidRequest, "resume id and resume last are mutually exclusive"},
    {"approval and permission mode before unsupported fields",
     [](RunRequest& r) {
         // Any set approval collides with a non-empty permission mode, and this check runs before
         // the unsupported add dirs.
         r.approval = ApprovalPolicy::OnRequest;
         r.permission_mode = "plan";
         r.add_dirs = {"a"};
     },
     ErrorKind::InvalidRequest, kApprovalAndMode},
    {"add dirs", [](RunRequest& r) { r.add_dirs = {"/a"}; }, ErrorKind::InvalidRequest,
     unsupported("add dirs")},
    {"add dirs before images",
     [](RunRequest& r) {
         // Between two unsupported fields, the earlier in checking order is the one reported.
         r.add_dirs = {"/a"};
         r.images = {"i"};
     },
     ErrorKind::InvalidRequest, unsupported("add dirs")},
    {"images", [](RunRequest& r) { r.images = {"i"}; }, ErrorKind::InvalidRequest,
     unsupported("images")},
    {"config overrides", [](RunRequest& r) { r.config = {{"k", "v"}}; },
     ErrorKind::InvalidRequest, unsupported("config overrides")},
    {"enable flags", [](RunRequest& r) { r.enable = {"f"}; }, ErrorKind::InvalidRequest,
     unsupported("enable flags")},
    {"disable flags", [](RunRequest& r) { r.disable = {"f"}; }, ErrorKind::InvalidRequest,
     unsupported("disable flags")},
    {"strict config", [](RunRequest& r) { r.strict_config = true; }, ErrorKind::InvalidRequest,
     unsupported("strict config")},
    {"ignore user config", [](RunRequest& r) { r.ignore_user_config = true; },
     ErrorKind::InvalidRequest, unsupported("ignore user config")},
    {"ignore rules", [](RunRequest& r) { r.ignore_rules = true; }, ErrorKind::InvalidRequest,
     unsupported("ignore rules")},
    {"require git repo", [](RunRequest& r) { r.require_git_repo = true; },
     ErrorKind::InvalidRequest, unsupported("require git repo")},
    {"output last message path", [](RunRequest& r) { r.output_last_message_path = "/o"; },
     ErrorKind::InvalidRequest, unsupported("output last message path")},
    {"dangerously bypass hooks", [](RunRequest& r) { r.dangerously_bypass_hooks = true; },
     ErrorKind::InvalidRequest, unsupported("dangerously bypass hooks")},
    {"resume all", [](RunRequest& r) { r.resume_all = true; }, ErrorKind::InvalidRequest,
     unsupported("resume all")},
    {"later fields all set: the earliest wins",
     [](RunRequest& r) {
         // Set from last to first in checking order. Among these six, "ignore user config" is
         // checked first, so its message is expected.
         r.resume_all = true;
         r.dangerously_bypass_hooks = true;
         r.output_last_message_path = "/o";
         r.require_git_repo = true;
         r.ignore_rules = true;
         r.ignore_user_config = true;
     },
     ErrorKind::InvalidRequest, unsupported("ignore user config")},
};

class GrokRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GrokRefusal, FirstFailingCheckWinsAndNothingIsCreated) {
    const RefusalCase& c = GetParam();
    ScopedTmpdir tmp;
    // Built with the same defaults for every case; expect_refusal receives the result, the case
    // and tmp.
    auto built = build_grok_invocation(make_request(c.edit), SandboxMode::ReadOnly,
                                       ApprovalPolicy::Never, tmp.path());
    expect_refusal(built, c, tmp);
}

INSTANTIATE_TEST_SUITE_P(Table, GrokRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return param_name(info.param.name); });

TEST(GrokValidation, RefusalComesBeforeTheTemporaryDirectoryIsTouched) {
    // A missing TMPDIR would give a process error; validation must win.
    testing::TempDir dir;
    // images is refused as unsupported even though the directory given does not exist.
    auto built = build_grok_invocation(make_request([](RunRequest& r) { r.images = {"i"}; }),
                                       SandboxMode::ReadOnly, ApprovalPolicy::Never,
                                       dir.path() + "/missing");
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind(), ErrorKind::InvalidRequest);
}

}  // namespace
}  // namespace velquin
