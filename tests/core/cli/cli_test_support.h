// Helpers for the command-line tests: a private temporary directory to hand the builders
// as the agent's TMPDIR, a scoped working directory, and small file probes.
#pragma once

#include <cctype>
#include <functional>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cli/agent_invocation.h"
#include "core/errors/result.h"
#include "core/request/run_request.h"

namespace velquin::testing {

// Removes a directory tree (files and subdirectories) without following symlinks.
inline void remove_tree(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                remove_tree(path + "/" + name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Names in a directory, without "." and "..".
inline std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

inline bool file_exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline unsigned permission_bits(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/velquin-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A private directory to give the builders as the agent's TMPDIR, removed at the end.
class ScopedTmpdir {
public:
    const std::string& path() const { return dir_.path(); }
    std::vector<std::string> files() const { return list_dir(dir_.path()); }

private:
    TempDir dir_;
};

// Changes the working directory and changes it back afterwards.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& path) {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) != nullptr) old_ = buffer;
        EXPECT_EQ(::chdir(path.c_str()), 0);
    }
    ~ScopedCwd() {
        if (!old_.empty()) (void)::chdir(old_.c_str());
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string old_;
};

// Printable argument vector for failure messages.
inline std::string show_args(const std::vector<std::string>& args) {
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < args.size(); ++i) out << (i ? ", " : "") << '"' << args[i] << '"';
    out << ']';
    return out.str();
}

// Placeholder in expected argument vectors for the path of the invocation's temporary file.
inline constexpr const char* kTempPath = "<temp file>";

// Expected vector with every kTempPath replaced by `temp_path`.
inline std::vector<std::string> with_temp_path(std::vector<std::string> args,
                                               const std::string& temp_path) {
    for (auto& arg : args) {
        if (arg == kTempPath) arg = temp_path;
    }
    return args;
}

// A request with the prompt "hello" and whatever `edit` changes.
using Edit = std::function<void(RunRequest&)>;
inline RunRequest make_request(const Edit& edit) {
    RunRequest request;
    request.prompt = "hello";
    if (edit) edit(request);
    return request;
}

// One refused request: what the builder must answer and in which words. `detail` is
// ignored for promptRequired, which has a fixed message.
struct RefusalCase {
    const char* name;
    Edit edit;
    ErrorKind kind;
    std::string detail;
};

// Checks a builder's refusal against `c`, and that it left nothing in the temporary
// directory.
inline void expect_refusal(const Result<AgentInvocation>& built, const RefusalCase& c,
                           const ScopedTmpdir& tmp) {
    ASSERT_FALSE(built.ok()) << show_args(built.value().args);
    const RunError& error = built.error();
    EXPECT_EQ(error.kind(), c.kind);
    switch (c.kind) {
        case ErrorKind::PromptRequired:
            EXPECT_EQ(error.message(), "velquin: prompt or stdin is required");
            break;
        case ErrorKind::InvalidRequest:
            EXPECT_EQ(error.detail(), c.detail);
            EXPECT_EQ(error.message(), "velquin: invalid request: " + c.detail);
            break;
        default:
            EXPECT_EQ(error.message(), "agent process error: " + c.detail);
    }
    EXPECT_TRUE(tmp.files().empty()) << "a refused request created a file";
}

// A case name usable as a GoogleTest parameter name.
inline std::string param_name(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

}  // namespace velquin::testing
