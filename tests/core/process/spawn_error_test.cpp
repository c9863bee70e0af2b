/*
 * Checks the text and reason given when starting a program fails. spawn_error_text adds the
 * program and the PATH searched to the system message, and spawn_error names an unusable working
 * directory as the reason, since the system text alone would read like a missing program.
 */
#include "core/process/spawn_error.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velquin {
namespace {

// The system text for ENOENT, which each expected message for a missing program begins with.
const std::string kMissing = "No such file or directory (os error 2)";

// inherited holds the parent's environment as KEY=value entries; env holds pairs set for the
// child, which the PATH case shows take precedence.
SpawnOptions options_for(std::string program, EnvironmentEntries inherited, EnvPairs env = {}) {
    SpawnOptions options;
    options.program = std::move(program);
    options.env = std::move(env);
    options.inherited_env = std::make_shared<const EnvironmentEntries>(std::move(inherited));
    return options;
}

TEST(SpawnErrorText, NamesTheMissingProgramAndWhereItWasLookedFor) {
    struct Case {
        const char* name;
        SpawnOptions options;
        std::error_code error;
        std::string expected;
    };
    const std::error_code missing(ENOENT, std::system_category());
    // Only ENOENT gets more text: a program named by a path gets no PATH, and EACCES keeps the
    // plain system text.
    const Case cases[] = {
        {"bare name: the child's PATH", options_for("codex", {"PATH=/a:/b"}), missing,
         kMissing + ": program 'codex' not found in PATH /a:/b"},
        {"a PATH given for the child wins", options_for("codex", {"PATH=/a"}, {{"PATH", "/c"}}), missing,
         kMissing + ": program 'codex' not found in PATH /c"},
        {"a path is named as it is", options_for("/opt/x/codex", {"PATH=/a"}), missing,
         kMissing + ": program '/opt/x/codex' not found"},
        {"other errors stay as they are", options_for("codex", {"PATH=/a"}),
         std::error_code(EACCES, std::system_category()), "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spawn_error_text(c.options, c.error), c.expected) << c.name;
    }
}

TEST(SpawnErrorText, AMissingWorkingDirectoryIsNotBlamedOnTheProgram) {
    // With ENOENT and a working directory that does not exist, the program is not named, as the
    // directory may be what failed; once the directory exists, the program is named again.
    SpawnOptions options = options_for("codex", {"PATH=/a"});
    options.working_dir = "/nonexistent/velquin/dir";
    EXPECT_EQ(spawn_error_text(options, std::error_code(ENOENT, std::system_category())), kMissing);
    options.working_dir = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(spawn_error_text(options, std::error_code(ENOENT, std::system_category())),
              kMissing + ": program 'codex' not found in PATH /a");
}

// The system's text names no folder, and reads like a missing program: the reason does.
TEST(SpawnError, AWorkingDirectoryThatIsNotOneIsTheReason) {
    const std::string file = std::filesystem::temp_directory_path().string() + "/velquin-spawn-error-file";
    { std::ofstream(file) << "x"; }
    struct Case {
        const char* name;
        std::string dir;
        int error;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"missing", "/nonexistent/velquin/dir", ENOENT,
         "working directory '/nonexistent/velquin/dir' does not exist"},
        {"a file, reported as missing", file, ENOENT, "working directory '" + file + "' is not a directory"},
        {"a file, reported as not a directory", file, ENOTDIR,
         "working directory '" + file + "' is not a directory"},
        {"a directory: the program is missing", std::filesystem::temp_directory_path().string(), ENOENT,
         std::nullopt},
        {"missing, but another failure", "/nonexistent/velquin/dir", EACCES, std::nullopt},
    };
    for (const Case& c : cases) {
        SpawnOptions options = options_for("claude", {"PATH=/a"});
        options.working_dir = c.dir;
        RunError error = spawn_error(options, std::error_code(c.error, std::system_category()));
        // reason is set only when the directory is at fault: missing with ENOENT, or a file with
        // ENOENT or ENOTDIR; a real directory or another errno leaves it empty, and the message
        // keeps its fixed prefix in each case.
        EXPECT_EQ(error.reason(), c.reason) << c.name;
        EXPECT_EQ(error.message().rfind("agent process error: ", 0), 0u) << c.name;
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace velquin
