#include "core/process/spawn_error.h"

#include <sys/stat.h>

#include "core/errors/os_error.h"
#include "core/process/environment.h"

namespace velquin {

namespace {

// The child reports a missing working directory with the same error number as a missing
// program; the program is named only when the directory is not the cause.
bool working_dir_exists(const SpawnOptions& options) {
    if (!options.working_dir) return true;
    struct stat info {};
    return ::stat(options.working_dir->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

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
