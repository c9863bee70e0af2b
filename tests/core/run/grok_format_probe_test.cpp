// Which output format a Grok program is driven with: read from its --help, asked once per
// program file and modification time, and refused clearly when it offers neither.
#include "core/run/grok_format_probe.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/cli/builders.h"
#include "support/stand_in.h"

namespace velquin {
namespace {

using testing::TempDir;

// A stand-in that answers --help with `help` and --version with its version, and notes
// each time it is asked in `asked`.
std::string stand_in(const TempDir& dir, const std::string& help, const std::string& asked) {
    // The script pads its arguments with spaces so that --help matches only as a whole word. Only
    // the --help branch appends to `asked`, so that file gets one line per probe. The --version
    // branch supplies the text that the refusal message below quotes.
    return dir.script("grok", "#!/bin/sh\n"
                              "case \" $* \" in\n"
                              "  *' --help '*) echo asked >> '" + asked + "'; printf '%s\\n' '" +
                                  help + "' ;;\n"
                              "  *' --version '*) echo 'grok 9.9.9 (stand-in)' ;;\n"
                              "esac\n");
}

// Counts one line per --help probe. If no probe ran, the file does not exist, the stream fails at
// once and the count is zero.
size_t times_asked(const std::string& asked) {
    std::ifstream file(asked);
    size_t lines = 0;
    for (std::string line; std::getline(file, line);) ++lines;
    return lines;
}

// Sets both the access and modification times to exactly `seconds`, so the test decides the time
// the probe keys on and the clock does not.
void set_modified(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(GrokOutputFormat, AskedOncePerProgramFileAndModificationTime) {
    TempDir dir;
    const std::string asked = (dir.path() / "asked").string();
    const std::string program = stand_in(dir, "[possible values: plain, json, streaming-json]", asked);
    // Pins the time before the loop, so all three calls see the same path and modification time.
    set_modified(program, 1'000'000);
    for (int run = 0; run < 3; ++run) {
        auto format = grok_output_format_for(program, {});
        ASSERT_TRUE(format.ok()) << format.error().message();
        EXPECT_EQ(*format, GrokOutputFormat::StreamingJson);
    }
    // Three calls produced only one probe, so the last two answers were reused without running the
    // program.
    EXPECT_EQ(times_asked(asked), 1u);
    // Upgraded in place: the same path, written again.
    stand_in(dir, "--output-format streaming-messages-json", asked);
    // After the rewrite, the time is set to a fixed value different from the first. That makes the
    // key change certain however fast the rewrite happened.
    set_modified(program, 2'000'000);
    auto format = grok_output_format_for(program, {});
    ASSERT_TRUE(format.ok());
    EXPECT_EQ(*format, GrokOutputFormat::StreamingMessagesJson);
    // The count reaching two shows the new key caused a fresh probe rather than a reused answer.
    EXPECT_EQ(times_asked(asked), 2u);
}

TEST(GrokOutputFormat, FoundThroughThePathOfTheRun) {
    TempDir dir;
    const std::string asked = (dir.path() / "asked").string();
    stand_in(dir, "streaming-json", asked);
    // The bare name is looked up in the PATH given for the run, not the test's own. The first
    // entry does not exist and is passed over.
    auto format = grok_output_format_for("grok", {"PATH=/nonexistent:" + dir.path().string()});
    ASSERT_TRUE(format.ok());
    EXPECT_EQ(*format, GrokOutputFormat::StreamingJson);
    EXPECT_EQ(times_asked(asked), 1u);
}

TEST(GrokOutputFormat, AProgramOfferingNeitherIsRefusedNamingBothAndItsVersion) {
    TempDir dir;
    const std::string program = stand_in(dir, "[possible values: plain, json]",
                                         (dir.path() / "asked").string());
    // The help text lists only plain and json, so the call fails. The message names the program
    // path and the output of its --version.
    auto format = grok_output_format_for(program, {});
    ASSERT_FALSE(format.ok());
    EXPECT_EQ(format.error().message(),
              "agent process error: the grok program " + program +
                  " (grok 9.9.9 (stand-in)) offers neither --output-format "
                  "streaming-messages-json nor streaming-json; supported are Grok CLI builds that "
                  "list one of them in --help");
}

TEST(GrokOutputFormat, AMissingProgramIsLeftToTheSpawnToReport) {
    // An absent program gets the streaming-json answer instead of an error, so the spawn is what
    // reports the missing file.
    auto format = grok_output_format_for("/nonexistent/grok", {});
    ASSERT_TRUE(format.ok());
    EXPECT_EQ(*format, GrokOutputFormat::StreamingJson);
}

// The runner's builder asks the runner's program, and only for a valid request.
TEST(GrokOutputFormat, TheRunnersCommandLineCarriesTheAnswer) {
    TempDir dir;
    const std::string asked = (dir.path() / "asked").string();
    RunnerOptions options;
    options.agent = AgentKind::Grok;
    options.executable = stand_in(dir, "plain, json, streaming-json", asked);
    // The probe is wrapped in a callable, so it runs only if build_invocation calls it.
    const GrokFormatPicker ask_the_program = [&] {
        return grok_output_format_for(options.executable, {});
    };
    RunRequest invalid;
    const std::string tmpdir = dir.path().string();
    // An empty request fails before the picker is called, which the zero count confirms.
    EXPECT_FALSE(build_invocation(options, invalid, tmpdir, ask_the_program).ok());
    EXPECT_EQ(times_asked(asked), 0u);
    RunRequest request;
    request.prompt = "hi";
    auto built = build_invocation(options, request, tmpdir, ask_the_program);
    ASSERT_TRUE(built.ok()) << built.error().message();
    // The first three arguments are the fixed --no-auto-update flag, then --output-format and the
    // probed value.
    const std::vector<std::string> head(built->args.begin(), built->args.begin() + 3);
    EXPECT_EQ(head, (std::vector<std::string>{"--no-auto-update", "--output-format",
                                              "streaming-json"}));
}

}  // namespace
}  // namespace velquin
