// The JSON layer when memory runs out: a failure reported, never a write through NULL.
//
// These tests exhaust real memory (under an address-space limit, in a forked child), so
// they are skipped in sanitizer builds: the sanitizers reserve vast address ranges of
// their own and treat a failed allocation as a fatal error rather than returning NULL.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <unistd.h>

#include "core/json/json.h"
#include "core/json/json_stack_allocator.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

namespace velquin {
namespace {

TEST(JsonStackAllocator, ThrowsWhereMallocReturnsNull) {
    if (kSanitized) GTEST_SKIP() << "sanitizer allocators do not return NULL";
    JsonStackAllocator allocator;
    // No system can hand out this much: malloc and realloc return NULL at once.
    const size_t impossible = std::numeric_limits<size_t>::max() / 2;
    EXPECT_THROW(allocator.Malloc(impossible), std::bad_alloc);
    void* block = allocator.Malloc(64);
    ASSERT_NE(block, nullptr);
    EXPECT_THROW(allocator.Realloc(block, 64, impossible), std::bad_alloc);
    // A failed growth leaves the old block valid, as the parse stack relies on.
    block = allocator.Realloc(block, 64, 128);
    ASSERT_NE(block, nullptr);
    JsonStackAllocator::Free(block);
    EXPECT_EQ(allocator.Malloc(0), nullptr);
}

// Bytes of address space this process has mapped now.
size_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// In a forked child: parses one 64 MiB string under an address-space limit of what is
// mapped now plus `spare_bytes`. Exits 0 when the document reports the failure.
[[noreturn]] void parse_huge_line_short_of_memory(const std::string& tail, double tapes,
                                                  double texts) {
    constexpr size_t kTextBytes = size_t{64} << 20;
    std::string line = "{\"text\":\"" + std::string(kTextBytes, 'x') + tail;
    const size_t tape_bytes = (line.size() / 16 + 8) * sizeof(JsonToken);
    const size_t budget = mapped_bytes() + static_cast<size_t>(tapes * static_cast<double>(tape_bytes) +
                                                               texts * static_cast<double>(kTextBytes));
    const rlimit limit{budget, budget};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    JsonDocument document(line);
    std::fprintf(stderr, "ok=%d error=%s\n", document.ok(), document.error().c_str());
    std::_Exit(!document.ok() && document.error() == "out of memory" ? 0 : 1);
}

TEST(JsonDocumentDeathTest, RunningOutOfMemoryIsAParseFailure) {
    if (kSanitized) GTEST_SKIP() << "sanitizer allocators do not return NULL";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        std::string tail;
        double tapes;  // room for this many of the document's tape
        double texts;  // and this many copies of the string
    } cases[] = {
        // The fast reader copies nothing: only its tape can run out.
        {"fast reader's tape", "\"}", 0.5, 0},
        // A control byte the fast reader refuses: the checking reader, which decides the
        // error, copies the string onto its parse stack first.
        {"checking reader's stack", "\x01\"}", 1, 0.5},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(parse_huge_line_short_of_memory(c.tail, c.tapes, c.texts),
                    testing::ExitedWithCode(0), "error=out of memory")
            << c.name;
    }
}

}  // namespace
}  // namespace velquin
