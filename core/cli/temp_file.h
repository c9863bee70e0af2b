// OwnedTempFile: a file created exclusively (mode 0600) under the agent's TMPDIR or /tmp
// with a random 6-character name part (mkostemps); the file is deleted from disk when its
// owner releases it.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/errors/result.h"

namespace velquin {

class OwnedTempFile {
public:
    explicit OwnedTempFile(std::string path) : path_(path), os_path_(std::move(path)) {}
    // `path` is the text handed to the agent; `os_path` the path bytes as the system knows
    // them (they differ only when the path is not valid UTF-8). Deletion uses `os_path`.
    OwnedTempFile(std::string path, std::string os_path)
        : path_(std::move(path)), os_path_(std::move(os_path)) {}
    OwnedTempFile(OwnedTempFile&& other) noexcept;
    OwnedTempFile& operator=(OwnedTempFile&& other) noexcept;
    OwnedTempFile(const OwnedTempFile&) = delete;
    OwnedTempFile& operator=(const OwnedTempFile&) = delete;
    ~OwnedTempFile();

    // The absolute path as text (bytes that are not UTF-8 replaced by U+FFFD).
    const std::string& path() const { return path_; }

private:
    void remove();
    std::string path_;
    std::string os_path_;  // empty once moved from or removed
};

// Creates prefix + 6 random characters [A-Za-z0-9] + suffix in `tmpdir` (made absolute)
// when it is given, even empty, else in /tmp; writes the whole content and closes it. On
// failure no file is left behind and the operating system's error is returned.
//
// `tmpdir` is the TMPDIR that the agent the file is for will have, as the caller read it
// from the run's environment snapshot. It is never read here from our own environment:
// this runs on a runtime worker, and getenv there races with another thread changing the
// environment (Python's os.environ writes call putenv, and glibc then reallocates and
// frees the array getenv walks).
Result<OwnedTempFile, std::error_code> create_temp_file(const std::optional<std::string>& tmpdir,
                                                        const std::string& prefix,
                                                        const std::string& suffix,
                                                        const std::string& content);

}  // namespace velquin
