// build_codex_invocation: argument vectors, validation order, the inline-schema
// file and its failures.
#include <functional>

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

// ---------------------------------------------------------------------------------------
// Argument vectors

struct ArgsCase {
    // Turned into the GoogleTest parameter name by param_name, which maps every non-alphanumeric
    // character to '_'. Two names that differ only in punctuation therefore get the same parameter
    // name.
    const char* name;
    // Applied to a request that already has the prompt "hello". A nullptr leaves that request as
    // make_request built it.
    Edit edit;
    // Wherever the inline-schema file's path belongs, this vector holds kTempPath. The test swaps
    // in the real path before comparing.
    std::vector<std::string> args;
    // The runner defaults handed to the builder. Most cases keep ReadOnly and Never, which is why
    // most expected vectors carry "read-only" and kNever.
    SandboxMode default_sandbox = SandboxMode::ReadOnly;
    ApprovalPolicy default_approval = ApprovalPolicy::Never;
};

// The -c value expected whenever the approval policy resolves to Never. The policy name is quoted
// inside the override, so the argument is approval_policy="never".
const char* const kNever = "approval_policy=\"never\"";

// Each case gives a fresh run or a resume and the exact vector the builder must produce. A fresh
// run starts "exec --json --color never" and passes the sandbox as "--sandbox <mode>". A resume
// starts "exec resume --json", has no --color, and passes the sandbox as a -c sandbox_mode
// override. In every case the resume target (--all, --last or the id) comes just before the final
// "-".
const ArgsCase kArgsCases[] = {
    {"plain run with all defaults", nullptr,
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "read-only", "-c", kNever, "-"}},
    {"example: plain run with a model", [](RunRequest& r) { r.model = "gpt-5"; },
     {"exec", "--json", "--color", "never", "-m", "gpt-5", "--skip-git-repo-check", "--ephemeral",
      "--sandbox", "read-only", "-c", kNever, "-"}},
    {"example: resume by id", [](RunRequest& r) { r.resume_id = "thread-1"; },
     {"exec", "resume", "--json", "--skip-git-repo-check", "--ephemeral", "-c",
      "sandbox_mode=\"read-only\"", "-c", kNever, "thread-1", "-"}},
    {"resume last without id", [](RunRequest& r) { r.resume_last = true; },
     {"exec", "resume", "--json", "--skip-git-repo-check", "--ephemeral", "-c",
      "sandbox_mode=\"read-only\"", "-c", kNever, "--last", "-"}},
    {"resume last and all",
     [](RunRequest& r) {
         // Both targets appear, as --last then --all.
         r.resume_last = true;
         r.resume_all = true;
     },
     {"exec", "resume", "--json", "--skip-git-repo-check", "--ephemeral", "-c",
      "sandbox_mode=\"read-only\"", "-c", kNever, "--last", "--all", "-"}},
    {"resume id and all: --all before the id",
     [](RunRequest& r) {
         // With an id, --all is expected ahead of it, so the id stays the last argument before
         // "-".
         r.resume_id = "abc";
         r.resume_all = true;
     },
     {"exec", "resume", "--json", "--skip-git-repo-check", "--ephemeral", "-c",
      "sandbox_mode=\"read-only\"", "-c", kNever, "--all", "abc", "-"}},
    {"empty resume id is a plain run", [](RunRequest& r) { r.resume_id = ""; },
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "read-only", "-c", kNever, "-"}},
    {"resume with empty dir, profile and add-dir free: no -C",
     [](RunRequest& r) {
         r.resume_last = true;
         // Empty dir and profile count as absent, so the resume rule against dir and profile does
         // not refuse this request. The model is still passed as "-m m".
         r.dir = "";
         r.profile = "";
         r.model = "m";
     },
     {"exec", "resume", "--json", "-m", "m", "--skip-git-repo-check", "--ephemeral", "-c",
      "sandbox_mode=\"read-only\"", "-c", kNever, "--last", "-"}},
    {"resume with a request sandbox and approval",
     [](RunRequest& r) {
         // On resume, the request's sandbox and approval replace the defaults inside the two -c
         // overrides.
         r.resume_id = "t";
         r.sandbox = SandboxMode::WorkspaceWrite;
         r.approval = ApprovalPolicy::OnRequest;
     },
     {"exec", "resume", "--json", "--skip-git-repo-check", "--ephemeral", "-c",
      "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"on-request\"", "t", "-"}},
    {"every flag of a fresh run, in order",
     [](RunRequest& r) {
         // The expected vector fixes the order of fresh-run flags: strict-config, model, profile,
         // enable, disable, images, the ignore flags, sandbox, approval, hook trust, -C, add-dir,
         // schema, last message, then config overrides.
         r.strict_config = true;
         r.model = "gpt";
         r.profile = "prof";
         r.enable = {"e1", "e2"};
         r.disable = {"d1"};
         r.images = {"a.png", "b.png"};
         // Setting this drops --skip-git-repo-check, which is why that flag is missing from this
         // case's vector.
         r.require_git_repo = true;
         // Setting this drops --ephemeral from the vector.
         r.persistent = true;
         r.ignore_user_config = true;
         r.ignore_rules = true;
         r.sandbox = SandboxMode::WorkspaceWrite;
         r.approval = ApprovalPolicy::OnRequest;
         r.dangerously_bypass_hooks = true;
         r.dir = "/work";
         r.add_dirs = {"/x", "/y"};
         r.output_schema_path = "/s.json";
         r.output_last_message_path = "/last.txt";
         // A pair with a key is passed as "k=v". A pair with an empty key is passed as its value
         // alone, here "raw=1".
         r.config = {{"k", "v"}, {"", "raw=1"}};
     },
     {"exec", "--json", "--color", "never", "--strict-config", "-m", "gpt", "-p", "prof",
      "--enable", "e1", "--enable", "e2", "--disable", "d1", "-i", "a.png", "-i", "b.png",
      "--ignore-user-config", "--ignore-rules", "--sandbox", "workspace-write", "-c",
      "approval_policy=\"on-request\"", "--dangerously-bypass-hook-trust", "-C", "/work",
      "--add-dir", "/x", "--add-dir", "/y", "--output-schema", "/s.json", "-o", "/last.txt", "-c",
      "k=v", "-c", "raw=1", "-"}},
    {"every flag of a resume, in order",
     [](RunRequest& r) {
         // The resume form keeps the sandbox and approval overrides even though the request sets
         // neither. Profile, dir and add-dirs are left out because a resume refuses them.
         r.resume_id = "tid";
         r.resume_all = true;
         r.strict_config = true;
         r.model = "gpt";
         r.enable = {"e"};
         r.disable = {"d"};
         r.images = {"i.png"};
         r.ignore_user_config = true;
         r.ignore_rules = true;
         r.dangerously_bypass_hooks = true;
         r.output_schema_path = "/s.json";
         r.output_last_message_path = "/o";
         r.config = {{"a", "b"}};
     },
     {"exec", "resume", "--json", "--strict-config", "-m", "gpt", "--enable", "e", "--disable", "d",
      "-i", "i.png", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config",
      "--ignore-rules", "-c", "sandbox_mode=\"read-only\"", "-c", kNever,
      "--dangerously-bypass-hook-trust", "--output-schema", "/s.json", "-o", "/o", "-c", "a=b",
      "--all", "tid", "-"}},
    {"bypass sandbox ignores the request sandbox and approval",
     [](RunRequest& r) {
         // The bypass flag replaces both the --sandbox pair and the approval override, whatever
         // sandbox and approval the request names.
         r.dangerously_bypass_sandbox = true;
         r.sandbox = SandboxMode::WorkspaceWrite;
         r.approval = ApprovalPolicy::Untrusted;
     },
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral",
      "--dangerously-bypass-approvals-and-sandbox", "-"}},
    {"bypass sandbox while resuming adds no override",
     [](RunRequest& r) {
         // While resuming, bypass likewise suppresses both the sandbox_mode and the
         // approval_policy overrides.
         r.dangerously_bypass_sandbox = true;
         r.resume_last = true;
     },
     {"exec", "resume", "--json", "--skip-git-repo-check", "--ephemeral",
      "--dangerously-bypass-approvals-and-sandbox", "--last", "-"}},
    {"runner defaults apply when the request leaves them unset", nullptr,
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "danger-full-access", "-c", "approval_policy=\"untrusted\"", "-"},
     SandboxMode::DangerFullAccess, ApprovalPolicy::Untrusted},
    {"request sandbox and approval win over the defaults",
     [](RunRequest& r) {
         // The request's own ReadOnly and Never win over the WorkspaceWrite and OnRequest defaults
         // passed below.
         r.sandbox = SandboxMode::ReadOnly;
         r.approval = ApprovalPolicy::Never;
     },
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "read-only", "-c", kNever, "-"},
     SandboxMode::WorkspaceWrite, ApprovalPolicy::OnRequest},
    {"resume uses the default sandbox in the override", [](RunRequest& r) { r.resume_last = true; },
     {"exec", "resume", "--json", "--skip-git-repo-check", "--ephemeral", "-c",
      "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"on-request\"", "--last", "-"},
     SandboxMode::WorkspaceWrite, ApprovalPolicy::OnRequest},
    {"config override forms, values verbatim",
     [](RunRequest& r) {
         // Each pair maps to one -c argument. {"K","V"} gives "K=V", {"","K=V"} also gives "K=V",
         // {"key",""} gives "key=", and {"",""} gives "". Quotes are kept verbatim.
         r.config = {{"K", "V"}, {"", "K=V"}, {"key", ""}, {"", ""}, {"q", "\"a b\" 'c'"}};
     },
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "read-only", "-c", kNever, "-c", "K=V", "-c", "K=V", "-c", "key=", "-c", "", "-c",
      "q=\"a b\" 'c'", "-"}},
    {"empty optional texts count as absent",
     [](RunRequest& r) {
         // An empty string in any of these fields counts as absent, so the plain default vector is
         // expected.
         r.model = "";
         r.profile = "";
         r.dir = "";
         r.output_schema_path = "";
         r.output_schema = "";
         r.output_last_message_path = "";
         r.permission_mode = "";
         r.resume_id = "";
     },
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "read-only", "-c", kNever, "-"}},
    {"schema path used when the inline schema is empty",
     [](RunRequest& r) {
         // An empty inline schema counts as absent. It therefore does not clash with the path,
         // which is passed as given.
         r.output_schema = "";
         r.output_schema_path = "schema.json";
     },
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "read-only", "-c", kNever, "--output-schema", "schema.json", "-"}},
    {"list entries are passed one by one, empty entries included",
     [](RunRequest& r) {
         // Emptiness is judged per list, not per entry. A non-empty list with "" entries still
         // yields "-i ''" and "--add-dir ''".
         r.images = {"", "a b"};
         r.add_dirs = {""};
     },
     {"exec", "--json", "--color", "never", "-i", "", "-i", "a b", "--skip-git-repo-check",
      "--ephemeral", "--sandbox", "read-only", "-c", kNever, "--add-dir", "", "-"}},
    {"inline schema goes to a temporary file",
     [](RunRequest& r) { r.output_schema = "{\"type\":\"object\"}"; },
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "read-only", "-c", kNever, "--output-schema", kTempPath, "-"}},
    {"inline schema with an empty schema path uses the temporary file",
     [](RunRequest& r) {
         // On resume, --output-schema with the temporary file's path comes after the overrides and
         // before --last.
         r.output_schema = "{}";
         r.output_schema_path = "";
         r.resume_last = true;
     },
     {"exec", "resume", "--json", "--skip-git-repo-check", "--ephemeral", "-c",
      "sandbox_mode=\"read-only\"", "-c", kNever, "--output-schema", kTempPath, "--last", "-"}},
    // A value that starts with '-' alone in its own argument would be read as an option
    // (`-m --dangerously-bypass-approvals-and-sandbox`); joined to the long name it is not.
    {"values that start with '-' are joined to the long name",
     [](RunRequest& r) {
         // Only a value starting with '-' takes the joined "--long=value" form. For example, "-C
         // -" becomes "--cd=-", while "ok" and "/y" keep the two-argument form.
         r.model = "--dangerously-bypass-approvals-and-sandbox";
         r.profile = "-p";
         r.enable = {"-e", "ok"};
         r.disable = {"--d"};
         r.images = {"-i.png"};
         r.dir = "-";
         r.add_dirs = {"-x", "/y"};
         r.output_schema_path = "--s.json";
         r.output_last_message_path = "-o";
         // For config pairs, the joined text is what gets checked. "-k=v" and "-raw" start with
         // '-', so they become --config=..., while "k=-v" starts with 'k' and stays "-c k=-v".
         r.config = {{"-k", "v"}, {"", "-raw"}, {"k", "-v"}};
     },
     {"exec", "--json", "--color", "never", "--model=--dangerously-bypass-approvals-and-sandbox",
      "--profile=-p", "--enable=-e", "--enable", "ok", "--disable=--d", "--image=-i.png",
      "--skip-git-repo-check", "--ephemeral", "--sandbox", "read-only", "-c", kNever, "--cd=-",
      "--add-dir=-x", "--add-dir", "/y", "--output-schema=--s.json", "--output-last-message=-o",
      "--config=-k=v", "--config=-raw", "-c", "k=-v", "-"}},
    {"joined values while resuming",
     [](RunRequest& r) {
         // The same joining applies on resume; a config value of "-c" becomes "--config=-c".
         r.resume_id = "tid";
         r.model = "-m";
         r.images = {"-i"};
         r.config = {{"", "-c"}};
     },
     {"exec", "resume", "--json", "--model=-m", "--image=-i", "--skip-git-repo-check",
      "--ephemeral", "-c", "sandbox_mode=\"read-only\"", "-c", kNever, "--config=-c", "tid",
      "-"}},
    {"a dash inside a value is left alone",
     [](RunRequest& r) {
         // Dashes that are not the first character change nothing. The model keeps "-m", and the
         // id passes the leading-dash check.
         r.model = "gpt-5-codex";
         r.resume_id = "0199-abcd";
     },
     {"exec", "resume", "--json", "-m", "gpt-5-codex", "--skip-git-repo-check", "--ephemeral",
      "-c", "sandbox_mode=\"read-only\"", "-c", kNever, "0199-abcd", "-"}},
    {"the runner's extra settings never reach the argument vector",
     [](RunRequest& r) { r.env = {{"A", "1"}}; },
     {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--sandbox",
      "read-only", "-c", kNever, "-"}},
};

// Each ArgsCase becomes its own test instance of this fixture.
class CodexArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CodexArgs, BuildsTheExpectedInvocation) {
    const ArgsCase& c = GetParam();
    // A fresh directory per case, so the emptiness checks below see only this build's files.
    ScopedTmpdir tmp;
    const RunRequest request = make_request(c.edit);
    // tmp.path() is the agent's TMPDIR, the place where an inline schema is written.
    auto built = build_codex_invocation(request, c.default_sandbox, c.default_approval, tmp.path());
    ASSERT_TRUE(built.ok()) << built.error().message();
    const AgentInvocation& invocation = built.value();

    // The file count is derived from the request the same way the builder treats it, so an empty
    // inline schema expects no file.
    const bool inline_schema = is_given(request.output_schema);
    ASSERT_EQ(invocation.temp_files.size(), inline_schema ? 1u : 0u);
    std::string temp_path;
    if (inline_schema) {
        temp_path = invocation.temp_files[0].path();
        // rfind with position 0 is a prefix test: the file must sit directly in tmp and be named
        // velquin-schema-....
        EXPECT_EQ(temp_path.rfind(tmp.path() + "/velquin-schema-", 0), 0u) << temp_path;
        EXPECT_EQ(testing::read_file(temp_path), *request.output_schema);
        // permission_bits masks the mode with 07777, so this requires exactly owner read and
        // write.
        EXPECT_EQ(testing::permission_bits(temp_path), 0600u);
    } else {
        // Without an inline schema, the builder must write nothing into TMPDIR.
        EXPECT_TRUE(tmp.files().empty());
    }
    // When there is no file, temp_path stays empty. Those vectors hold no kTempPath, so the
    // replacement changes nothing.
    const auto expected = testing::with_temp_path(c.args, temp_path);
    EXPECT_EQ(invocation.args, expected)
        << "got      " << show_args(invocation.args) << "\nexpected " << show_args(expected);
    // The prompt "hello" with no stdin text becomes the standard input as is.
    EXPECT_EQ(invocation.stdin_text, "hello");
    // The exec builder leaves the working directory unset; a request dir travels as -C instead.
    EXPECT_FALSE(invocation.working_dir.has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, CodexArgs, ::testing::ValuesIn(kArgsCases),
                         [](const auto& info) { return param_name(info.param.name); });

// ---------------------------------------------------------------------------------------
// Standard input

TEST(CodexStdin, CarriesTheAgentInputText) {
    struct Case {
        std::string prompt;
        std::optional<std::string> stdin_text;
        std::string expected;
    };
    // A prompt alone passes unchanged. A prompt plus stdin gives the prompt, a blank line, then
    // the stdin inside <stdin> tags with a trailing newline. Stdin without a prompt passes alone.
    // An empty stdin still gets wrapped, so "p" with "" gives "p\n\n<stdin>\n\n</stdin>\n".
    const Case cases[] = {
        {"do it", std::nullopt, "do it"},
        {"do it", "data", "do it\n\n<stdin>\ndata\n</stdin>\n"},
        {"", "data only", "data only"},
        {"", "", ""},
        {"p", "", "p\n\n<stdin>\n\n</stdin>\n"},
    };
    for (const auto& c : cases) {
        RunRequest request;
        request.prompt = c.prompt;
        request.stdin_text = c.stdin_text;
        // No inline schema is involved, so no TMPDIR is needed and nullopt is passed.
        auto built = build_codex_invocation(request, SandboxMode::ReadOnly, ApprovalPolicy::Never,
                                            std::nullopt);
        ASSERT_TRUE(built.ok()) << built.error().message();
        EXPECT_EQ(built.value().stdin_text, c.expected);
        // The final argument stays "-" whatever the input text is.
        EXPECT_EQ(built.value().args.back(), "-");
    }
}

// ---------------------------------------------------------------------------------------
// Validation order

const char* const kToolFilters = "permission mode and tool filters require the claude agent";
// Each detail is checked both alone and inside "velquin: invalid request: " by expect_refusal.
const char* const kSchemas = "output schema path and inline schema are mutually exclusive";
const char* const kResumeBoth = "resume id and resume last are mutually exclusive";
const char* const kResumeAll = "resume all requires resume id or resume last";
const char* const kResumeDir = "dir, add dirs, and profile are not supported by codex exec resume";
const char* const kResumeIdDash = "resume id must not start with '-'";

// These cases pin the order of checks: prompt, tool filters, schema clash, resume id with last,
// resume all without a target, resume dir/profile/add-dirs, then a leading dash on the resume id.
// expect_refusal also requires an empty TMPDIR, so an inline schema must not be written before a
// later check refuses.
const RefusalCase kRefusals[] = {
    {"no prompt and no stdin", [](RunRequest& r) { r.prompt = ""; }, ErrorKind::PromptRequired,
     ""},
    {"no prompt wins over every other failure",
     [](RunRequest& r) {
         // The request breaks nearly every rule, yet the missing prompt is reported, because the
         // prompt check runs first.
         r.prompt = "";
         r.permission_mode = "plan";
         r.output_schema = "{}";
         r.output_schema_path = "/s";
         r.resume_id = "x";
         r.resume_last = true;
         r.dir = "/d";
     },
     ErrorKind::PromptRequired, ""},
    {"permission mode", [](RunRequest& r) { r.permission_mode = "plan"; },
     ErrorKind::InvalidRequest, kToolFilters},
    {"allowed tools", [](RunRequest& r) { r.allowed_tools = {"Bash"}; },
     ErrorKind::InvalidRequest, kToolFilters},
    {"disallowed tools", [](RunRequest& r) { r.disallowed_tools = {"Bash"}; },
     ErrorKind::InvalidRequest, kToolFilters},
    {"tool filters before schemas",
     [](RunRequest& r) {
         // The tool-filter check runs before the schema clash check.
         r.allowed_tools = {"x"};
         r.output_schema = "{}";
         r.output_schema_path = "/s";
     },
     ErrorKind::InvalidRequest, kToolFilters},
    {"both schemas",
     [](RunRequest& r) {
         r.output_schema = "{}";
         r.output_schema_path = "/s";
     },
     ErrorKind::InvalidRequest, kSchemas},
    {"both schemas before the resume checks",
     [](RunRequest& r) {
         // The schema clash is reported ahead of the three resume problems set here.
         r.output_schema = "{}";
         r.output_schema_path = "/s";
         r.resume_id = "x";
         r.resume_last = true;
         r.resume_all = true;
         r.dir = "/d";
     },
     ErrorKind::InvalidRequest, kSchemas},
    {"resume id and resume last",
     [](RunRequest& r) {
         r.resume_id = "x";
         r.resume_last = true;
     },
     ErrorKind::InvalidRequest, kResumeBoth},
    {"resume id and last before the dir check",
     [](RunRequest& r) {
         // The id-with-last conflict is reported before the resume-with-dir rule.
         r.resume_id = "x";
         r.resume_last = true;
         r.dir = "/d";
     },
     ErrorKind::InvalidRequest, kResumeBoth},
    {"resume all alone", [](RunRequest& r) { r.resume_all = true; }, ErrorKind::InvalidRequest,
     kResumeAll},
    {"resume all with an empty resume id",
     [](RunRequest& r) {
         // An empty id is no resume target, so --all has nothing to apply to.
         r.resume_all = true;
         r.resume_id = "";
     },
     ErrorKind::InvalidRequest, kResumeAll},
    {"resume all with an inline schema creates nothing",
     [](RunRequest& r) {
         // This case is refused and tmp must stay empty, which shows the schema file is written
         // only after validation.
         r.resume_all = true;
         r.output_schema = "{}";
         r.dir = "/d";
     },
     ErrorKind::InvalidRequest, kResumeAll},
    {"resume with dir",
     [](RunRequest& r) {
         r.resume_id = "x";
         r.dir = "/d";
     },
     ErrorKind::InvalidRequest, kResumeDir},
    {"resume with profile",
     [](RunRequest& r) {
         r.resume_last = true;
         r.profile = "p";
     },
     ErrorKind::InvalidRequest, kResumeDir},
    {"resume with add dirs",
     [](RunRequest& r) {
         r.resume_last = true;
         // A list holding one empty entry is still non-empty, so it counts as add dirs. Contrast
         // an empty dir string, which counts as absent.
         r.add_dirs = {""};
     },
     ErrorKind::InvalidRequest, kResumeDir},
    {"resume with dir and an inline schema creates nothing",
     [](RunRequest& r) {
         r.resume_last = true;
         r.dir = "/d";
         // The inline schema must not reach TMPDIR before this refusal.
         r.output_schema = "{}";
     },
     ErrorKind::InvalidRequest, kResumeDir},
    // The session id of `codex exec resume` is positional: no joined form can carry it.
    {"resume id that reads as a flag",
     [](RunRequest& r) { r.resume_id = "--dangerously-bypass-approvals-and-sandbox"; },
     ErrorKind::InvalidRequest, kResumeIdDash},
    {"resume id of a single dash", [](RunRequest& r) { r.resume_id = "-"; },
     ErrorKind::InvalidRequest, kResumeIdDash},
    {"resume id with all and an inline schema creates nothing",
     [](RunRequest& r) {
         // The dash rule refuses this request, and again no schema file may be left behind.
         r.resume_id = "-x";
         r.resume_all = true;
         r.output_schema = "{}";
     },
     ErrorKind::InvalidRequest, kResumeIdDash},
    {"resume dir check comes before the resume id check",
     [](RunRequest& r) {
         // The dir rule runs before the dash rule, so kResumeDir is reported here.
         r.resume_id = "-x";
         r.dir = "/d";
     },
     ErrorKind::InvalidRequest, kResumeDir},
};

class CodexRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CodexRefusal, FirstFailingCheckWins) {
    const RefusalCase& c = GetParam();
    ScopedTmpdir tmp;
    // The runner defaults do not matter here: every case is refused before any argument is built.
    auto built = build_codex_invocation(make_request(c.edit), SandboxMode::ReadOnly,
                                        ApprovalPolicy::Never, tmp.path());
    expect_refusal(built, c, tmp);
}

INSTANTIATE_TEST_SUITE_P(Table, CodexRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return param_name(info.param.name); });

// A stdin that is given but empty satisfies the prompt requirement, unlike the first refusal case
// where stdin is absent.
TEST(CodexValidation, EmptyPromptWithEmptyStdinIsAccepted) {
    RunRequest request;
    request.stdin_text = "";
    auto built = build_codex_invocation(request, SandboxMode::ReadOnly, ApprovalPolicy::Never,
                                        std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(built.value().stdin_text, "");
}

// ---------------------------------------------------------------------------------------
// The inline-schema file

TEST(CodexSchemaFile, LivesAsLongAsTheInvocation) {
    // Declared outside the block so the directory outlives the invocation and can be inspected
    // after it is gone.
    ScopedTmpdir tmp;
    std::string path;
    {
        auto built = build_codex_invocation(make_request([](RunRequest& r) {
                                                r.output_schema = "{\"a\":1}";
                                            }),
                                            SandboxMode::ReadOnly, ApprovalPolicy::Never,
                                            tmp.path());
        ASSERT_TRUE(built.ok());
        // The invocation is moved out of the Result. The file must survive the move and stay tied
        // to the moved object.
        AgentInvocation moved = std::move(built).value();
        path = moved.temp_files.at(0).path();
        EXPECT_TRUE(testing::file_exists(path));
    }
    // Once the moved invocation is destroyed at the block's end, its schema file must be gone.
    EXPECT_FALSE(testing::file_exists(path));
    EXPECT_TRUE(tmp.files().empty());
}

// A relative TMPDIR is resolved against the working directory at build time, giving an absolute
// path.
TEST(CodexSchemaFile, RelativeTmpdirGivesAPathUnderTheWorkingDirectory) {
    testing::TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "/rel").c_str(), 0700), 0);
    // The directory change must last through the build and is undone when cwd is destroyed.
    testing::ScopedCwd cwd(dir.path());
    auto built = build_codex_invocation(make_request([](RunRequest& r) { r.output_schema = "{}"; }),
                                        SandboxMode::ReadOnly, ApprovalPolicy::Never, "rel");
    ASSERT_TRUE(built.ok()) << built.error().message();
    const std::string& path = built.value().temp_files.at(0).path();
    EXPECT_EQ(path.rfind(dir.path() + "/rel/velquin-schema-", 0), 0u) << path;
    const auto& args = built.value().args;
    // "-" is last, so the second-to-last argument is the value of --output-schema.
    EXPECT_EQ(args[args.size() - 2], path);
}

struct SchemaFailureCase {
    const char* name;
    // The agent's TMPDIR, inside a fresh directory.
    std::function<std::string(const std::string& dir)> tmpdir;
    const char* message;
};

TEST(CodexSchemaFile, CreationFailureIsAProcessErrorAndLeavesNothing) {
    // Each failure is reported as "agent process error: " plus the system message and "(os error
    // N)".
    const SchemaFailureCase cases[] = {
        {"missing directory", [](const std::string& d) { return d + "/missing"; },
         "agent process error: No such file or directory (os error 2)"},
        {"missing nested directory", [](const std::string& d) { return d + "/a/b"; },
         "agent process error: No such file or directory (os error 2)"},
        {"directory under a regular file",
         [](const std::string& d) {
             // A regular file in the path makes the next component's parent a non-directory.
             testing::write_file(d + "/file", "x");
             return d + "/file/sub";
         },
         "agent process error: Not a directory (os error 20)"},
        {"TMPDIR names a regular file",
         [](const std::string& d) {
             testing::write_file(d + "/file", "x");
             return d + "/file";
         },
         "agent process error: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        // The loop is not parameterised, so this trace labels any failure with the case name.
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps one case's "file" from affecting the next.
        testing::TempDir dir;
        const std::string tmpdir = c.tmpdir(dir.path());
        // The snapshot is taken after the lambda's setup, so the comparison catches only what the
        // builder left behind.
        const auto before = testing::list_dir(dir.path());
        auto built = build_codex_invocation(
            make_request([](RunRequest& r) { r.output_schema = "{}"; }), SandboxMode::ReadOnly,
            ApprovalPolicy::Never, tmpdir);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().kind(), ErrorKind::Process);
        EXPECT_EQ(built.error().message(), c.message);
        EXPECT_EQ(testing::list_dir(dir.path()), before);
    }
}

// With only a schema path, TMPDIR is never touched, so a missing one is not an error.
TEST(CodexSchemaFile, MissingTmpdirDoesNotMatterWithoutAnInlineSchema) {
    testing::TempDir dir;
    auto built = build_codex_invocation(
        make_request([](RunRequest& r) { r.output_schema_path = "/s.json"; }),
        SandboxMode::ReadOnly, ApprovalPolicy::Never, dir.path() + "/missing");
    ASSERT_TRUE(built.ok()) << built.error().message();
}

}  // namespace
}  // namespace velquin
