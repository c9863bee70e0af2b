#include "core/process/spawn_error.h"

#include <sys/stat.h>

#include "core/errors/os_error.h"
#include "core/process/environment.h"

namespace velquin {

namespace {

// What is wrong with a working directory that is not one, in words that name it: the
// system's text for a failed change of directory names no path, and reads as if the
// program were missing.
std::string working_dir_problem(const SpawnOptions& options) {
    if (!options.working_dir) return {};
    struct stat info {};
    const std::string& dir = *options.working_dir;
    if (::stat(dir.c_str(), &info) != 0) return "working directory '" + dir + "' does not exist";
    if (!S_ISDIR(info.st_mode)) return "working directory '" + dir + "' is not a directory";
    return {};
}

// The child reports a missing working directory with the same error number as a missing
// program; the program is named only when the directory is not the cause.
bool working_dir_exists(const SpawnOptions& options) { return working_dir_problem(options).empty(); }

bool is_errno(const std::error_code& error) {
    return error.category() == std::system_category() || error.category() == std::generic_category();
}

}  // namespace

RunError spawn_error(const SpawnOptions& options, const std::error_code& error,
                     const std::string& context) {
    RunError failure = RunError::process(context + spawn_error_text(options, error));
    if (!is_errno(error)) return failure;
    bool missing = error == std::errc::no_such_file_or_directory;
    bool directory_missing = missing && !working_dir_exists(options);
    std::string program = missing && !directory_missing ? options.program : std::string();
    std::string directory = directory_missing ? *options.working_dir : std::string();
    const bool directory_error = missing || error == std::errc::not_a_directory;
    return std::move(failure)
        .with_os_cause(error.value(), std::move(program), std::move(directory))
        .with_reason(directory_error ? working_dir_problem(options) : std::string());
}

std::string spawn_error_text(const SpawnOptions& options, const std::error_code& error) {
    std::string text = os_error_text(error);
    bool missing = error == std::errc::no_such_file_or_directory;
    if (!missing || options.program.empty() || !working_dir_exists(options)) return text;
    text += ": program '" + options.program + "' not found";
    if (options.program.find('/') == std::string::npos) {
        const EnvironmentSnapshot inherited =
            options.inherited_env ? options.inherited_env : snapshot_environment();
        text += " in PATH " + child_search_path(layer_environment(*inherited, options.env));
    }
    return text;
}

}  // namespace velquin
