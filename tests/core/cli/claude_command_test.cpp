// build_claude_invocation: argument vectors, working directory, validation order
// and the schema text.
#include <functional>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "core/cli/builders.h"

namespace velquin {
namespace {

using testing::ScopedTmpdir;
using testing::RefusalCase;
using testing::expect_refusal;
using testing::Edit;
using testing::make_request;
using testing::param_name;
using testing::show_args;

// ---------------------------------------------------------------------------------------
// Argument vectors

struct ArgsCase {
    // Also becomes the generated test name through param_name in the instantiation below.
    const char* name;
    // Applied to make_request's base request, whose prompt the stdin check expects to be "hello".
    // nullptr leaves that base untouched.
    Edit edit;
    std::vector<std::string> args;
    // Defaults to nullopt, so only rows that set dir need to name a working directory.
    std::optional<std::string> working_dir = std::nullopt;
};

// Every vector starts with "-p --output-format stream-json --verbose". "--no-session-persistence"
// appears unless persistent is set. The full row fixes the rest of the order: model, permission
// mode, each allowed tool, each disallowed tool, skip-permissions, persistence, each add-dir,
// json-schema and finally resume or continue.
const ArgsCase kArgsCases[] = {
    {"example: fresh run with all fields unset", nullptr,
     {"-p", "--output-format", "stream-json", "--verbose", "--no-session-persistence"}},
    {"persistent removes only the persistence flag", [](RunRequest& r) { r.persistent = true; },
     {"-p", "--output-format", "stream-json", "--verbose"}},
    {"every flag, in order",
     [](RunRequest& r) {
         // Each list entry gets its own repeated option, such as two "--allowed-tools" pairs,
         // rather than one joined value.
         r.model = "sonnet";
         r.permission_mode = "acceptEdits";
         r.allowed_tools = {"Read", "Bash(git:*)"};
         r.disallowed_tools = {"Write", "Edit"};
         r.dangerously_bypass_sandbox = true;
         r.add_dirs = {"/a", "/b"};
         r.output_schema = "{\"type\":\"object\"}";
         r.resume_id = "sess-1";
         r.dir = "/work/dir";
     },
     {"-p", "--output-format", "stream-json", "--verbose", "--model", "sonnet",
      "--permission-mode", "acceptEdits", "--allowed-tools", "Read", "--allowed-tools",
      "Bash(git:*)", "--disallowed-tools", "Write", "--disallowed-tools", "Edit",
      "--dangerously-skip-permissions", "--no-session-persistence", "--add-dir", "/a",
      "--add-dir", "/b", "--json-schema", "{\"type\":\"object\"}", "--resume", "sess-1"},
     "/work/dir"},
    {"resume last is --continue", [](RunRequest& r) { r.resume_last = true; },
     {"-p", "--output-format", "stream-json", "--verbose", "--no-session-persistence",
      "--continue"}},
    {"permission mode is passed verbatim", [](RunRequest& r) { r.permission_mode = "Any Text!"; },
     {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "Any Text!",
      "--no-session-persistence"}},
    {"empty optional texts count as absent",
     [](RunRequest& r) {
         // Each empty text behaves as unset. Profile and output_last_message_path, which are
         // refused when non-empty, pass here, and no schema or resume option is added.
         r.model = "";
         r.permission_mode = "";
         r.dir = "";
         r.profile = "";
         r.output_schema = "";
         r.output_schema_path = "";
         r.output_last_message_path = "";
         r.resume_id = "";
     },
     {"-p", "--output-format", "stream-json", "--verbose", "--no-session-persistence"}},
    {"inline schema is one argument even with newlines",
     [](RunRequest& r) { r.output_schema = "{\n  \"a\": 1\n}\n"; },
     {"-p", "--output-format", "stream-json", "--verbose", "--no-session-persistence",
      "--json-schema", "{\n  \"a\": 1\n}\n"}},
    {"dir becomes the working directory, not an argument", [](RunRequest& r) { r.dir = "rel/d"; },
     {"-p", "--output-format", "stream-json", "--verbose", "--no-session-persistence"},
     "rel/d"},
    // Claude reads `--resume --dangerously-skip-permissions` as a bare --resume plus that
    // flag; `--resume=...` keeps the value a value.
    {"values that start with '-' are joined to the option",
     [](RunRequest& r) {
         // Only values starting with '-' are joined with '='. The "Read" entry in the same list
         // keeps the separate two-argument form.
         r.model = "-m";
         r.permission_mode = "--dangerously-skip-permissions";
         r.allowed_tools = {"-a", "Read"};
         r.disallowed_tools = {"-d"};
         r.add_dirs = {"-x"};
         r.output_schema = "-1";
         r.resume_id = "--dangerously-skip-permissions";
     },
     {"-p", "--output-format", "stream-json", "--verbose", "--model=-m",
      "--permission-mode=--dangerously-skip-permissions", "--allowed-tools=-a", "--allowed-tools",
      "Read", "--disallowed-tools=-d", "--no-session-persistence", "--add-dir=-x",
      "--json-schema=-1", "--resume=--dangerously-skip-permissions"}},
    {"environment and bypass of sandbox",
     [](RunRequest& r) {
         // env never shows up in the arguments. persistent drops the persistence flag, and the
         // sandbox bypass still maps to "--dangerously-skip-permissions".
         r.env = {{"K", "V"}};
         r.dangerously_bypass_sandbox = true;
         r.persistent = true;
     },
     {"-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"}},
};

class ClaudeArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ClaudeArgs, BuildsTheExpectedInvocation) {
    const ArgsCase& c = GetParam();
    // Claude builds touch no files, so tmp.files() must stay empty after each row.
    ScopedTmpdir tmp;
    auto built = build_claude_invocation(make_request(c.edit));
    ASSERT_TRUE(built.ok()) << built.error().message();
    const AgentInvocation& invocation = built.value();
    EXPECT_EQ(invocation.args, c.args)
        << "got      " << show_args(invocation.args) << "\nexpected " << show_args(c.args);
    // With no stdin_text, the prompt is sent on standard input unchanged and never appears in
    // args.
    EXPECT_EQ(invocation.stdin_text, "hello");
    EXPECT_TRUE(invocation.temp_files.empty());
    EXPECT_EQ(invocation.working_dir, c.working_dir);
    EXPECT_TRUE(tmp.files().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ClaudeArgs, ::testing::ValuesIn(kArgsCases),
                         [](const auto& info) { return param_name(info.param.name); });

TEST(ClaudeStdin, CarriesTheAgentInputText) {
    RunRequest request;
    request.prompt = "task";
    request.stdin_text = "input";
    auto built = build_claude_invocation(request);
    ASSERT_TRUE(built.ok());
    // The prompt and stdin are joined with a blank line, and stdin is wrapped in <stdin> tags with
    // a newline after each part.
    EXPECT_EQ(built.value().stdin_text, "task\n\n<stdin>\ninput\n</stdin>\n");

    RunRequest only_stdin;
    // No prompt, but stdin_text set to empty, still passes the prompt check. The text sent is then
    // empty, with no tags.
    only_stdin.stdin_text = "";
    auto empty = build_claude_invocation(only_stdin);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().stdin_text, "");
}

// A conversation's command line is the one-shot one with stream-json input in front; the
// prompt is its first message, never an argument.
TEST(ClaudeConversation, SharesTheRunRulesAndLeavesThePromptOut) {
    RunRequest request = make_request([](RunRequest& r) {
        r.model = "sonnet";
        r.permission_mode = "default";
        r.stdin_text = "input";
    });
    // Compared with a run, "--input-format stream-json" follows "-p" and
    // "--include-partial-messages" follows "--verbose". The other options keep the run's order.
    auto built = build_claude_conversation_invocation(request, false);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(show_args(built.value().args),
              show_args({"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                         "--verbose", "--include-partial-messages", "--model", "sonnet",
                         "--permission-mode", "default", "--no-session-persistence"}));
    // The combined prompt and stdin text is the same as a run's and is sent as the conversation's
    // first message.
    EXPECT_EQ(built.value().stdin_text, "hello\n\n<stdin>\ninput\n</stdin>\n");

    auto asking = build_claude_conversation_invocation(request, true);
    ASSERT_TRUE(asking.ok());
    const auto& args = asking.value().args;
    // Passing true inserts "--permission-prompt-tool stdio" at positions 7 and 8, right after
    // "--include-partial-messages" and before "--model".
    EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.begin() + 9),
              (std::vector<std::string>{"--permission-prompt-tool", "stdio"}));

    // The same refusals as a run.
    RunRequest with_images = make_request([](RunRequest& r) { r.images = {"a.png"}; });
    auto refused = build_claude_conversation_invocation(with_images, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "velquin: invalid request: images is not supported by the claude agent");
}

TEST(ClaudeDefaults, RunnerDefaultsDoNotApply) {
    RunnerOptions options;
    options.agent = AgentKind::Claude;
    options.default_sandbox = SandboxMode::DangerFullAccess;
    options.default_approval = ApprovalPolicy::Untrusted;
    // Even DangerFullAccess adds nothing, because claude's builder ignores the runner defaults,
    // unlike codex and grok.
    auto built = build_invocation(options, make_request(nullptr), std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(built.value().args,
              (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                        "--no-session-persistence"}));
}

// ---------------------------------------------------------------------------------------
// Validation order

std::string unsupported(const char* field) {
    return std::string(field) + " is not supported by the claude agent";
}

// Checks run in table order: the prompt, schema exclusivity, resume exclusivity, then the
// unsupported fields from images through resume all, and reading the schema file last. The file
// rows expect Process errors with the OS error text. The NUL case builds a 15-byte string so the
// embedded zero byte stays in the path.
const RefusalCase kRefusals[] = {
    {"no prompt and no stdin", [](RunRequest& r) { r.prompt = ""; }, ErrorKind::PromptRequired,
     ""},
    {"no prompt wins",
     [](RunRequest& r) {
         // A missing prompt is reported before every other problem set in the same request.
         r.prompt = "";
         r.images = {"a"};
         r.resume_id = "x";
         r.resume_last = true;
     },
     ErrorKind::PromptRequired, ""},
    {"both schemas",
     [](RunRequest& r) {
         // The schema conflict is checked before the resume conflict and before any unsupported
         // field.
         r.output_schema = "{}";
         r.output_schema_path = "/s";
         r.resume_id = "x";
         r.resume_last = true;
         r.images = {"a"};
     },
     ErrorKind::InvalidRequest, "output schema path and inline schema are mutually exclusive"},
    {"resume id and last before unsupported fields",
     [](RunRequest& r) {
         r.resume_id = "x";
         r.resume_last = true;
         r.images = {"a"};
     },
     ErrorKind::InvalidRequest, "resume id and resume last are mutually exclusive"},
    {"images", [](RunRequest& r) { r.images = {"a.png"}; }, ErrorKind::InvalidRequest,
     unsupported("images")},
    {"images before profile",
     [](RunRequest& r) {
         r.images = {"a.png"};
         r.profile = "p";
     },
     ErrorKind::InvalidRequest, unsupported("images")},
    {"profile", [](RunRequest& r) { r.profile = "p"; }, ErrorKind::InvalidRequest,
     unsupported("profile")},
    {"profile before sandbox",
     [](RunRequest& r) {
         r.profile = "p";
         r.sandbox = SandboxMode::ReadOnly;
     },
     ErrorKind::InvalidRequest, unsupported("profile")},
    {"sandbox", [](RunRequest& r) { r.sandbox = SandboxMode::ReadOnly; },
     ErrorKind::InvalidRequest, unsupported("sandbox")},
    {"sandbox before approval",
     [](RunRequest& r) {
         r.sandbox = SandboxMode::WorkspaceWrite;
         r.approval = ApprovalPolicy::Never;
     },
     ErrorKind::InvalidRequest, unsupported("sandbox")},
    {"approval", [](RunRequest& r) { r.approval = ApprovalPolicy::Never; },
     ErrorKind::InvalidRequest, unsupported("approval")},
    {"config overrides", [](RunRequest& r) { r.config = {{"", ""}}; }, ErrorKind::InvalidRequest,
     unsupported("config overrides")},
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
    {"resume all with resume last",
     [](RunRequest& r) {
         // resume_last alone is supported, so this combination reports resume all and not a resume
         // conflict.
         r.resume_all = true;
         r.resume_last = true;
     },
     ErrorKind::InvalidRequest, unsupported("resume all")},
    {"later fields all set: the earliest wins",
     [](RunRequest& r) {
         // Of these fields, enable comes first in the check order, so its message is the one
         // reported.
         r.resume_all = true;
         r.dangerously_bypass_hooks = true;
         r.output_last_message_path = "/o";
         r.require_git_repo = true;
         r.ignore_rules = true;
         r.ignore_user_config = true;
         r.strict_config = true;
         r.disable = {"d"};
         r.enable = {"e"};
     },
     ErrorKind::InvalidRequest, unsupported("enable flags")},
    {"unsupported field before an unreadable schema file",
     [](RunRequest& r) {
         // The schema path is only opened after all field checks, so the missing file is never
         // reported here.
         r.output_schema_path = "/nonexistent/velquin/schema.json";
         r.strict_config = true;
     },
     ErrorKind::InvalidRequest, unsupported("strict config")},
    {"missing schema file",
     [](RunRequest& r) { r.output_schema_path = "/nonexistent/velquin/schema.json"; },
     ErrorKind::Process, "No such file or directory (os error 2)"},
    {"schema path names a directory", [](RunRequest& r) { r.output_schema_path = "/"; },
     ErrorKind::Process, "Is a directory (os error 21)"},
    {"schema path with a NUL byte",
     [](RunRequest& r) { r.output_schema_path = std::string("/etc/hostname\0x", 15); },
     ErrorKind::Process, "file name contained an unexpected NUL byte"},
};

class ClaudeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ClaudeRefusal, FirstFailingCheckWins) {
    const RefusalCase& c = GetParam();
    ScopedTmpdir tmp;
    // expect_refusal compares the result with the row's kind and message and also receives the
    // scoped directory.
    auto built = build_claude_invocation(make_request(c.edit));
    expect_refusal(built, c, tmp);
}

INSTANTIATE_TEST_SUITE_P(Table, ClaudeRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return param_name(info.param.name); });

// ---------------------------------------------------------------------------------------
// Schema file

TEST(ClaudeSchemaFile, ContentsArePassedAsText) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/schema.json";
    // The multi-byte UTF-8 sequences and trailing newline must reach the argument byte for byte.
    const std::string schema = "{\"type\":\"object\",\"title\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\n";
    testing::write_file(path, schema);
    auto built = build_claude_invocation(make_request([&](RunRequest& r) {
        // The empty inline schema counts as absent, so setting the path does not trigger the
        // mutual-exclusion refusal.
        r.output_schema = "";
        r.output_schema_path = path;
    }));
    ASSERT_TRUE(built.ok()) << built.error().message();
    const auto& args = built.value().args;
    ASSERT_GE(args.size(), 2u);
    // With no resume set, "--json-schema" and its value are the last two arguments.
    EXPECT_EQ(args[args.size() - 2], "--json-schema");
    EXPECT_EQ(args.back(), schema);
}

TEST(ClaudeSchemaFile, EmptyFileGivesAnEmptySchemaArgument) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/empty.json";
    // Unlike an empty inline schema, an empty file still yields "--json-schema" with an empty
    // value.
    testing::write_file(path, "");
    auto built = build_claude_invocation(make_request([&](RunRequest& r) {
        r.output_schema_path = path;
    }));
    ASSERT_TRUE(built.ok()) << built.error().message();
    const auto& args = built.value().args;
    EXPECT_EQ(args[args.size() - 2], "--json-schema");
    EXPECT_EQ(args.back(), "");
}

TEST(ClaudeSchemaFile, InvalidUtf8IsAProcessError) {
    testing::TempDir dir;
    // Each entry breaks UTF-8 a different way, and each must give the same Process error and
    // message.
    const char* const bad_contents[] = {
        "{\"a\":\"\xff\"}",      // never valid
        "\xC0\xAF",              // overlong
        "\xED\xA0\x80",          // surrogate
        "\xF4\x90\x80\x80",      // above U+10FFFF
        "abc\xE2\x82",           // cut short
    };
    for (const char* content : bad_contents) {
        const std::string path = dir.path() + "/bad.json";
        testing::write_file(path, content);
        auto built = build_claude_invocation(make_request([&](RunRequest& r) {
            r.output_schema_path = path;
        }));
        ASSERT_FALSE(built.ok()) << content;
        EXPECT_EQ(built.error().kind(), ErrorKind::Process);
        EXPECT_EQ(built.error().message(),
                  "agent process error: stream did not contain valid UTF-8");
    }
}

TEST(ClaudeSchemaFile, LargeFileIsReadWhole) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/big.json";
    std::string schema = "\"";
    // Around 200000 bytes, so the comparison below confirms the file is read whole and not cut at
    // some buffer size.
    schema += std::string(200000, 'x');
    schema += "\"";
    testing::write_file(path, schema);
    auto built = build_claude_invocation(make_request([&](RunRequest& r) {
        r.output_schema_path = path;
    }));
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(built.value().args.back(), schema);
}

}  // namespace
}  // namespace velquin
