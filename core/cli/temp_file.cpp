#include "core/cli/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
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

// Attempts at finding a free name before giving up with EEXIST: 62^6 names make a
// collision with random names vanishingly rare, so many collisions mean a crowded or
// hostile directory.
constexpr int kMaxAttempts = 100;
constexpr size_t kRandomChars = 6;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;  // 62
// Bytes at or above this are rejected so that byte % 62 is uniform (248 = 4 * 62).
constexpr unsigned kRejectFrom = 256 - 256 % kAlphabetSize;

std::error_code os_error(int error_number) { return {error_number, std::system_category()}; }

// Reads /dev/urandom: only for kernels without getrandom(2).
int read_urandom(unsigned char* buffer, size_t size) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    size_t got = 0;
    int failure = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return failure;
}

// Fills `buffer` from the system random source; 0 or an error number.
int fill_random(unsigned char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(buffer + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) return read_urandom(buffer + got, size - got);
            return errno;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

// Appends 6 characters uniform over [A-Za-z0-9]; 0 or an error number.
int append_random_part(std::string& name) {
    unsigned char pool[16];
    size_t used = sizeof pool;
    size_t added = 0;
    while (added < kRandomChars) {
        if (used == sizeof pool) {
            if (int failure = fill_random(pool, sizeof pool)) return failure;
            used = 0;
        }
        const unsigned byte = pool[used++];
        if (byte >= kRejectFrom) continue;  // rejection sampling keeps the draw uniform
        name += kAlphabet[byte % kAlphabetSize];
        ++added;
    }
    return 0;
}

// `base` joined with `name` as a path: one separator between them unless `base` already
// ends with one; an empty `name` leaves `base` as it is.
std::string join_path(const std::string& base, const std::string& name) {
    if (name.empty()) return base;
    if (!base.empty() && base.back() == '/') return base + name;
    return base + "/" + name;
}

// TMPDIR when set (even empty), else "/tmp"; a relative value is taken against the
// current working directory. 0 or an error number.
int temp_directory(std::string& out) {
    const char* env = ::getenv("TMPDIR");
    std::string dir = env != nullptr ? env : "/tmp";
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

std::variant<OwnedTempFile, std::error_code> create_temp_file(const std::string& prefix,
                                                              const std::string& suffix,
                                                              const std::string& content) {
    // A NUL byte would silently cut the name short at the system boundary.
    if (prefix.find('\0') != std::string::npos || suffix.find('\0') != std::string::npos) {
        return os_error(EINVAL);
    }
    std::string dir;
    if (int failure = temp_directory(dir)) return os_error(failure);

    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string name = prefix;
        if (int failure = append_random_part(name)) return os_error(failure);
        name += suffix;
        const std::string path = join_path(dir, name);

        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int failure = errno;
            if (failure == EEXIST || failure == EINTR) continue;
            return os_error(failure);
        }
        // The creation mode is filtered by the umask; make the bits exactly 0600. Best
        // effort: a file system without permission bits keeps what it has.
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
    return os_error(EEXIST);
}

}  // namespace velquin
