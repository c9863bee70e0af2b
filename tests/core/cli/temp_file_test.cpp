// create_temp_file and OwnedTempFile: directory choice, name, mode, content,
// deletion on release, and failure clean-up.
#include "core/cli/temp_file.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "core/errors/os_error.h"

namespace velquin {
namespace {

using testing::file_exists;
using testing::permission_bits;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedTmpdir;
using testing::TempDir;

// Unwraps a created file. On failure it records a test failure and returns an OwnedTempFile over
// an empty path, so the calling test can go on.
OwnedTempFile expect_file(Result<OwnedTempFile, std::error_code> created) {
    if (!created) {
        ADD_FAILURE() << "create_temp_file failed: " << os_error_text(created.error());
        return OwnedTempFile(std::string());
    }
    return std::move(created).value();
}

// The reverse of expect_file. On unexpected success it records a failure and returns a zero
// error_code, and the file is released when created goes out of scope.
std::error_code expect_error(Result<OwnedTempFile, std::error_code> created) {
    if (!created) return created.error();
    ADD_FAILURE() << "create_temp_file succeeded: " << created->path();
    return {};
}

// Splits at the last '/'. For example, "/tmp/p-abc123.s" gives "p-abc123.s" here and "/tmp" from
// dir_name. With no '/', npos + 1 wraps to 0 and both return the whole string.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string dir_name(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(CreateTempFile, NameModeAndContent) {
    ScopedTmpdir tmp;
    // Arguments are the directory, the name prefix, the suffix, and the content to write.
    auto file = expect_file(
        create_temp_file(tmp.path(), "velquin-schema-", ".json", "{\"type\":\"object\"}"));
    EXPECT_EQ(dir_name(file.path()), tmp.path());
    EXPECT_TRUE(std::regex_match(base_name(file.path()),
                                 std::regex("velquin-schema-[A-Za-z0-9]{6}\\.json")))
        << file.path();
    EXPECT_EQ(permission_bits(file.path()), 0600u);
    EXPECT_EQ(read_file(file.path()), "{\"type\":\"object\"}");
    // Only one file in the directory means no part files or extra names were left behind.
    EXPECT_EQ(tmp.files().size(), 1u);
}

TEST(CreateTempFile, GrokPromptName) {
    ScopedTmpdir tmp;
    auto file = expect_file(create_temp_file(tmp.path(), "velquin-grok-prompt-", ".md", "hi"));
    EXPECT_TRUE(std::regex_match(base_name(file.path()),
                                 std::regex("velquin-grok-prompt-[A-Za-z0-9]{6}\\.md")));
}

// The random part comes from a name template (six X before the suffix): the prefix and
// suffix must come out exactly as given, even when they hold the template letter.
TEST(CreateTempFile, PrefixAndSuffixAreKeptAsGiven) {
    struct Case {
        const char* name;
        std::string prefix;
        std::string suffix;
    };
    // For example, "p-" and ".tar.gz.part" must give a name of 2 + 6 + 12 = 20 characters, with
    // the random six at offset 2.
    const Case cases[] = {
        {"template letters in the prefix", "XXXXXX", ".json"},
        {"template letters in the suffix", "p-", "XXXXXX"},
        {"suffix of template letters only", "", "XX"},
        {"both empty", "", ""},
        {"long suffix", "p-", ".tar.gz.part"},
    };
    // One directory for every case; each file is released at the end of its loop pass.
    ScopedTmpdir tmp;
    for (const auto& c : cases) {
        auto file = expect_file(create_temp_file(tmp.path(), c.prefix, c.suffix, "x"));
        const std::string name = base_name(file.path());
        // ASSERT, so the substr offsets below are only used on a name of the right length.
        ASSERT_EQ(name.size(), c.prefix.size() + 6 + c.suffix.size()) << c.name << ": " << name;
        EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix) << c.name << ": " << name;
        EXPECT_EQ(name.substr(c.prefix.size() + 6), c.suffix) << c.name << ": " << name;
        EXPECT_TRUE(std::regex_match(name.substr(c.prefix.size(), 6), std::regex("[A-Za-z0-9]{6}")))
            << c.name << ": " << name;
        EXPECT_EQ(read_file(file.path()), "x") << c.name;
    }
}

TEST(CreateTempFile, ModeIsExactly0600WhateverTheUmask) {
    ScopedTmpdir tmp;
    // A mask of 0277 would strip the owner's write bit from a file created as 0600, so the last
    // value shows the mode does not depend on the mask.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
        const mode_t old = ::umask(mask);
        auto file = expect_file(create_temp_file(tmp.path(), "p-", ".s", "x"));
        ::umask(old);
        EXPECT_EQ(permission_bits(file.path()), 0600u) << "umask " << std::oct << mask;
    }
}

TEST(CreateTempFile, EmptyBinaryAndLargeContent) {
    ScopedTmpdir tmp;
    auto empty = expect_file(create_temp_file(tmp.path(), "p-", ".s", ""));
    EXPECT_TRUE(file_exists(empty.path()));
    EXPECT_EQ(read_file(empty.path()), "");

    // The length argument keeps the embedded NUL, which a C-string constructor would stop at.
    const std::string binary("a\0b\xff\n", 5);
    auto bin = expect_file(create_temp_file(tmp.path(), "p-", ".s", binary));
    EXPECT_EQ(read_file(bin.path()), binary);

    // 3,145,745 bytes: more than 3 MiB and not a multiple of 4096. A letter at every 4096th byte
    // makes a shifted or repeated chunk show up in the comparison.
    std::string large(3 * 1024 * 1024 + 17, 'z');
    for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i % 26);
    auto big = expect_file(create_temp_file(tmp.path(), "p-", ".s", large));
    EXPECT_EQ(read_file(big.path()), large);
}

TEST(CreateTempFile, NamesDifferAndUseTheWholeAlphabet) {
    ScopedTmpdir tmp;
    std::set<std::string> names;
    std::set<char> seen;
    // All 200 files stay alive together, so a name freed by a release cannot be handed out again
    // and hide a repeat.
    std::vector<OwnedTempFile> files;
    for (int i = 0; i < 200; ++i) {
        files.push_back(expect_file(create_temp_file(tmp.path(), "n-", "", "")));
        // substr(2) drops "n-"; with an empty suffix, exactly the six random characters remain.
        const std::string part = base_name(files.back().path()).substr(2);
        ASSERT_EQ(part.size(), 6u);
        names.insert(part);
        seen.insert(part.begin(), part.end());
    }
    EXPECT_EQ(names.size(), 200u);
    // 1200 uniform draws over 62 characters: every class shows up (failure odds ~1e-60).
    bool upper = false, lower = false, digit = false;
    for (char c : seen) {
        upper |= (c >= 'A' && c <= 'Z');
        lower |= (c >= 'a' && c <= 'z');
        digit |= (c >= '0' && c <= '9');
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    }
    EXPECT_TRUE(upper && lower && digit);
    // More than 55 of the 62 possible characters must appear across the 1200 draws.
    EXPECT_GT(seen.size(), 55u);
}

TEST(CreateTempFile, ReleaseDeletesTheFile) {
    ScopedTmpdir tmp;
    std::string path;
    {
        auto file = expect_file(create_temp_file(tmp.path(), "p-", ".s", "x"));
        path = file.path();
        EXPECT_TRUE(file_exists(path));
    }
    EXPECT_FALSE(file_exists(path));
    EXPECT_TRUE(tmp.files().empty());
}

TEST(CreateTempFile, ReleaseIgnoresAFileAlreadyGone) {
    ScopedTmpdir tmp;
    auto file = expect_file(create_temp_file(tmp.path(), "p-", ".s", "x"));
    // The file is removed behind the owner's back, so its destructor finds nothing to delete.
    ASSERT_EQ(::unlink(file.path().c_str()), 0);
    // The destructor must neither crash nor complain.
}

TEST(OwnedTempFile, MoveTransfersOwnership) {
    ScopedTmpdir tmp;
    auto first = expect_file(create_temp_file(tmp.path(), "p-", ".s", "1"));
    const std::string first_path = first.path();
    {
        // Move construction takes the path and leaves the source empty; the file stays until the
        // new owner dies.
        OwnedTempFile moved(std::move(first));
        EXPECT_EQ(moved.path(), first_path);
        EXPECT_TRUE(first.path().empty());
        EXPECT_TRUE(file_exists(first_path));
    }
    EXPECT_FALSE(file_exists(first_path));

    auto a = expect_file(create_temp_file(tmp.path(), "p-", ".s", "a"));
    auto b = expect_file(create_temp_file(tmp.path(), "p-", ".s", "b"));
    const std::string a_path = a.path(), b_path = b.path();
    a = std::move(b);  // a's old file goes, b's file now belongs to a
    EXPECT_FALSE(file_exists(a_path));
    EXPECT_TRUE(file_exists(b_path));
    EXPECT_EQ(a.path(), b_path);
    OwnedTempFile& alias = a;
    a = std::move(alias);  // self-move keeps the file
    EXPECT_TRUE(file_exists(b_path));
}

TEST(CreateTempFile, UnsetTmpdirUsesSlashTmp) {
    // nullopt means /tmp. The file is really created there and removed when it goes out of scope.
    auto file = expect_file(create_temp_file(std::nullopt, "velquin-test-unset-", ".json", "x"));
    EXPECT_EQ(dir_name(file.path()), "/tmp");
}

TEST(CreateTempFile, TrailingSlashInTmpdirGivesOneSeparator) {
    TempDir dir;
    // The result has one '/' between directory and name, so dir_name matches the bare directory.
    auto file = expect_file(create_temp_file(dir.path() + "/", "p-", ".s", "x"));
    EXPECT_EQ(dir_name(file.path()), dir.path());
}

TEST(CreateTempFile, RelativeTmpdirIsTakenAgainstTheWorkingDirectory) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0700), 0);
    ScopedCwd cwd(dir.path());
    // A relative directory is resolved against the working directory into an absolute path, and
    // the file lands there.
    auto file = expect_file(create_temp_file("sub", "velquin-schema-", ".json", "x"));
    EXPECT_EQ(dir_name(file.path()), dir.path() + "/sub");
    EXPECT_EQ(file.path().front(), '/');
    EXPECT_EQ(testing::list_dir(dir.path() + "/sub").size(), 1u);
}

TEST(CreateTempFile, EmptyTmpdirMeansTheWorkingDirectory) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    // An empty string means the working directory, unlike nullopt, which means /tmp.
    auto file = expect_file(create_temp_file(std::string(), "velquin-schema-", ".json", "x"));
    EXPECT_EQ(dir_name(file.path()), dir.path());
    EXPECT_EQ(testing::list_dir(dir.path()).size(), 1u);
}

TEST(CreateTempFile, MissingDirectoryFailsWithNoEntry) {
    TempDir dir;
    auto error = expect_error(create_temp_file(dir.path() + "/missing", "p-", ".s", "x"));
    EXPECT_EQ(error.value(), ENOENT);
    // os_error_text gives the system message followed by "(os error N)".
    EXPECT_EQ(os_error_text(error), "No such file or directory (os error 2)");
    EXPECT_TRUE(testing::list_dir(dir.path()).empty());
}

TEST(CreateTempFile, DirectoryUnderARegularFileFailsWithNotADirectory) {
    TempDir dir;
    testing::write_file(dir.path() + "/plain", "x");
    auto error = expect_error(create_temp_file(dir.path() + "/plain", "p-", ".s", "x"));
    EXPECT_EQ(os_error_text(error), "Not a directory (os error 20)");
    EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"plain"});
    EXPECT_EQ(read_file(dir.path() + "/plain"), "x");
}

TEST(CreateTempFile, FailedWriteDeletesThePartFile) {
    ScopedTmpdir tmp;
    // A file-size limit makes the second write fail with EFBIG after a short first write.
    struct sigaction ignore = {}, old_action = {};
    // SIGXFSZ would otherwise end the process at the size limit. Ignored, the write past the limit
    // fails with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // A 1000-byte soft limit against 5000 bytes of content, so writing starts but cannot finish.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto created = create_temp_file(tmp.path(), "p-", ".s", std::string(5000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    // The limit and handler were restored before any check, so a failure here does not leave them
    // in force.
    auto error = expect_error(std::move(created));
    EXPECT_EQ(os_error_text(error), "File too large (os error 27)");
    // The partly written file must be deleted, not left in tmp.
    EXPECT_TRUE(tmp.files().empty());
}

TEST(CreateTempFile, NonUtf8DirectoryGivesReplacementCharactersInTheText) {
    TempDir dir;
    // The directory name holds a byte that, per the test name, is not UTF-8.
    const std::string odd = dir.path() + "/bad\xff" "dir";
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    std::string text;
    {
        auto file = expect_file(create_temp_file(odd, "p-", ".s", "x"));
        text = file.path();
        // path() returns display text in which that byte becomes the replacement character
        // sequence, so this text differs from the bytes on disk.
        EXPECT_EQ(dir_name(text), dir.path() + "/bad\xEF\xBF\xBD" "dir");
        EXPECT_EQ(testing::list_dir(odd).size(), 1u);
    }
    // Released through the real bytes of the path, not the display text.
    EXPECT_TRUE(testing::list_dir(odd).empty());
}

TEST(CreateTempFile, NulInNameIsRefused) {
    ScopedTmpdir tmp;
    // A NUL inside the prefix fails with EINVAL before any file is created.
    auto error = expect_error(create_temp_file(tmp.path(), std::string("a\0b", 3), ".s", "x"));
    EXPECT_EQ(error.value(), EINVAL);
    EXPECT_TRUE(tmp.files().empty());
}

}  // namespace
}  // namespace velquin
