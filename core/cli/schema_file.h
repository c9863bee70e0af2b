// The output-schema text that the claude and grok builders pass with "--json-schema".
#pragma once

#include <optional>
#include <string>

#include "core/errors/result.h"
#include "core/request/run_request.h"

namespace velquin {

// Reads the whole file at `path` as UTF-8 text. Failures are process errors carrying the
// system's error text, or "stream did not contain valid UTF-8" for bytes that are not
// UTF-8.
Result<std::string> read_schema_file(const std::string& path);

// The inline `output_schema` when non-empty; otherwise the contents of the file named by a
// non-empty `output_schema_path`; otherwise absent.
Result<std::optional<std::string>> schema_text(const RunRequest& request);

}  // namespace velquin
