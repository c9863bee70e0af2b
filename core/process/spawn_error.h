// The text of a failed spawn. A missing program is the most common first failure of a new
// installation, and "No such file or directory" alone does not say which program was
// looked for or where, so that case names both.
#pragma once

#include <string>
#include <system_error>

#include "core/errors/run_error.h"
#include "core/process/child_process.h"

namespace velquin {

// os_error_text(error), followed for a missing program by what was looked for:
// "No such file or directory (os error 2): program 'codex' not found in PATH /usr/bin:/bin"
// (or "...: program '/opt/x/codex' not found" for a path).
std::string spawn_error_text(const SpawnOptions& options, const std::error_code& error);

// The process error of a failed spawn: `context` followed by spawn_error_text, carrying
// the error number and the missing program or working directory as fields.
RunError spawn_error(const SpawnOptions& options, const std::error_code& error,
                     const std::string& context = {});

}  // namespace velquin
