#include "core/cli/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/text/utf8.h"

namespace velquin {

OwnedTempFile::OwnedTempFile(OwnedTempFile&& other) noexcept
    : path_(std::move(other.path_)), os_path_(std::move(other.os_path_)) {
    other.path_.clear();
    other.os_path_.clear();
}

OwnedTempFile& OwnedTempFile::operator=(OwnedTempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        os_path_ = std::move(other.os_path_);
        other.path_.clear();
        other.os_path_.clear();
    }
    return *this;
}

OwnedTempFile::~OwnedTempFile() { remove(); }

void OwnedTempFile::remove() {
    // Errors are ignored: the file may already be gone, and a destructor cannot report.
    if (!os_path_.empty()) ::unlink(os_path_.c_str());
    os_path_.clear();
}

namespace {

std::error_code os_error(int error_number) { return {error_number, std::system_category()}; }

// `base` joined with `name` as a path: one separator between them unless `base` already
// ends with one; an empty `name` leaves `base` as it is.
std::string join_path(const std::string& base, const std::string& name) {
    if (name.empty()) return base;
    if (!base.empty() && base.back() == '/') return base + name;
    return base + "/" + name;
}

// `tmpdir` when given (even empty), else "/tmp"; a relative value is taken against our
// working directory. That is the directory the agent starts in (codex and grok are given
// the run's directory as an option, not as their working directory), so the file lands
// where the agent's own TMPDIR would put it. getcwd is a system call into a buffer of our
// own, so unlike getenv it is safe on a worker while another thread changes directory;
// such a change moves the agent too, since the spawn reads the working directory on the
// same worker, just after. 0 or an error number.
int temp_directory(const std::optional<std::string>& tmpdir, std::string& out) {
    std::string dir = tmpdir.value_or("/tmp");
    if (!dir.empty() && dir.front() == '/') {
        out = std::move(dir);
        return 0;
    }
    std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
    if (!cwd) return errno;
    out = join_path(cwd.get(), dir);
    return 0;
}

// Writes all of `content`, retrying short writes and interruptions; 0 or an error number.
int write_all(int fd, const std::string& content) {
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // no progress: report instead of spinning
        data += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

Result<OwnedTempFile, std::error_code> create_temp_file(const std::optional<std::string>& tmpdir,
                                                        const std::string& prefix,
                                                        const std::string& suffix,
                                                        const std::string& content) {
    // A NUL byte would silently cut the name short at the system boundary.
    if (prefix.find('\0') != std::string::npos || suffix.find('\0') != std::string::npos) {
        return os_error(EINVAL);
    }
    std::string dir;
    if (int failure = temp_directory(tmpdir, dir)) return os_error(failure);

    // mkostemps replaces the six X before the suffix with random [A-Za-z0-9] and retries
    // names that exist already; the file is created with O_EXCL, and O_CLOEXEC keeps it
    // from a child spawned meanwhile.
    std::string path = join_path(dir, prefix + "XXXXXX" + suffix);
    const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    // mkostemps creates the file as 0600, but filtered by the umask; make the bits exactly
    // 0600. Best effort: a file system without permission bits keeps what it has.
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);

    int failure = write_all(fd, content);
    // close() releases the descriptor even when it reports EINTR; any other error
    // (EIO on a network file system) means the content may not have landed.
    if (::close(fd) != 0 && errno != EINTR && failure == 0) failure = errno;
    if (failure != 0) {
        ::unlink(path.c_str());
        return os_error(failure);
    }
    return OwnedTempFile(utf8_lossy(path), path);
}

}  // namespace velquin
