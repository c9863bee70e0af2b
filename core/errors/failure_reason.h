// Why an agent failed, in its own words, picked out of what it wrote to standard error.
//
// A failing agent often ends its standard error with a backtrace ("0: <unknown>" frames,
// "    at f (file.js:1:2)" lines) after the one line that says what went wrong, so the tail
// of its standard error hides the cause: codex with an approval policy it no longer
// supports writes the reason on line 2 of 14 and twelve lines of frames after it.
#pragma once

#include <string>
#include <string_view>

namespace velquin {

// The lines of `stderr_text` that report an error, in order, joined with newlines: the
// lines that say "error", "fatal" or "panicked" as a log level or a prefix when there are
// any, otherwise the lines that speak of a failure ("failed", "not supported", "invalid",
// "exceeds", ...). Backtrace frames, blank lines and warnings are never taken, nor more
// than a few lines. Empty when no line reports an error.
std::string reason_from_stderr(std::string_view stderr_text);

}  // namespace velquin
