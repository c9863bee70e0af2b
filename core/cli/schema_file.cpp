/*
 * Loads the output schema that the builders hand to the agent. schema_text prefers the inline
 * schema, otherwise reads the named file through read_schema_file, and otherwise yields absent.
 * The file is read whole, with interrupted reads retried, and the descriptor is closed before any
 * error is returned. The text must be valid UTF-8.
 */
#include "core/cli/schema_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/text/utf8.h"
#include "core/errors/os_error.h"

namespace velquin {

Result<std::string> read_schema_file(const std::string& path) {
    // open() would read the name only up to the first NUL byte, i.e. another file.
    if (path.find('\0') != std::string::npos) {
        return RunError::process("file name contained an unexpected NUL byte");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return RunError::process(os_error_text(errno));
    std::string text;
    char buffer[16384];
    int failure = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried. Any other error ends the loop, and its errno is kept
            // so it can be reported after close.
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (failure != 0) return RunError::process(os_error_text(failure));
    if (!is_valid_utf8(text)) {
        return RunError::process("stream did not contain valid UTF-8");
    }
    return text;
}

Result<std::optional<std::string>> schema_text(const RunRequest& request) {
    // The inline schema wins when both are set, but the claude and grok validators reject a
    // request that gives both before this runs.
    if (is_given(request.output_schema)) return std::optional<std::string>(*request.output_schema);
    if (!is_given(request.output_schema_path)) return std::optional<std::string>();
    auto text = read_schema_file(*request.output_schema_path);
    if (!text) return std::move(text).error();
    return std::optional<std::string>(std::move(text).value());
}

}  // namespace velquin
