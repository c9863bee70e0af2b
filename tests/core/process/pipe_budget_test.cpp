#include "core/process/pipe_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velquin {
namespace {

constexpr size_t kDefaultPipeBytes = 64 * 1024;
constexpr size_t kGrownPipeBytes = 256 * 1024;
// The pages one pipe adds when it grows from the default to kGrownPipeBytes.
constexpr size_t kAddedPages = (kGrownPipeBytes - kDefaultPipeBytes) / 4096;

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int fd() const { return fds_[0]; }
    size_t size() const { return static_cast<size_t>(::fcntl(fds_[0], F_GETPIPE_SZ)); }

private:
    int fds_[2] = {-1, -1};
};

// A pipe grown (or not) within a budget; the growth gives its pages back first.
struct GrownPipe {
    explicit GrownPipe(PipeBudget& budget) : growth(budget) {
        growth.grow_once(pipe.fd(), kGrownPipeBytes);
    }
    Pipe pipe;
    PipeGrowth growth;
};

// Whether the kernel holds this process to the user's pipe limit: it does unless the
// process has CAP_SYS_RESOURCE or CAP_SYS_ADMIN.
bool held_to_user_pipe_limit() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long exempting = (1ULL << 21) | (1ULL << 24);  // SYS_ADMIN, SYS_RESOURCE
        return (effective & exempting) == 0;
    }
    return false;
}

TEST(PipeBudget, HoldsWhatIsTakenWithinAQuarterOfTheLimit) {
    struct Case {
        size_t limit;
        size_t share;
    };
    for (const Case& c : {Case{16384, 4096}, Case{49152, 12288}, Case{7, 1}, Case{3, 0}}) {
        PipeBudget budget(c.limit);
        EXPECT_EQ(budget.share(), c.share) << c.limit;
        EXPECT_TRUE(budget.take(c.share)) << c.limit;
        EXPECT_FALSE(budget.take(1)) << c.limit;
        EXPECT_EQ(budget.held(), c.share);
        budget.give_back(c.share);
        EXPECT_EQ(budget.held(), 0u);
    }
    // No limit from the kernel: none here either.
    PipeBudget unlimited(0);
    EXPECT_TRUE(unlimited.take(size_t{1} << 40));
    EXPECT_TRUE(unlimited.take(size_t{1} << 40));
}

TEST(PipeBudget, ConcurrentTakersNeverHoldMoreThanTheShare) {
    PipeBudget budget(4 * 10 * kAddedPages);  // room for ten grown pipes
    std::atomic<size_t> most_held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!budget.take(kAddedPages)) continue;
                const size_t held = budget.held();
                size_t seen = most_held.load();
                while (held > seen && !most_held.compare_exchange_weak(seen, held)) {
                }
                budget.give_back(kAddedPages);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(most_held.load(), budget.share());
    EXPECT_EQ(budget.held(), 0u);
}

TEST(PipeGrowth, GrowsOnlyWithinTheBudgetAndGivesBackWhenItEnds) {
    PipeBudget budget(4 * 2 * kAddedPages);  // room for two grown pipes
    auto first = std::make_unique<GrownPipe>(budget);
    GrownPipe second(budget);
    GrownPipe third(budget);
    EXPECT_EQ(first->pipe.size(), kGrownPipeBytes);
    EXPECT_EQ(second.pipe.size(), kGrownPipeBytes);
    EXPECT_EQ(third.pipe.size(), kDefaultPipeBytes) << "grown past the budget";
    EXPECT_EQ(budget.held(), 2 * kAddedPages);
    EXPECT_EQ(third.growth.pages(), 0u);

    // Once tried, a growth stays as it is, even when room comes free later.
    first.reset();
    EXPECT_EQ(budget.held(), kAddedPages);
    third.growth.grow_once(third.pipe.fd(), kGrownPipeBytes);
    EXPECT_EQ(third.pipe.size(), kDefaultPipeBytes);
    // A new pipe takes the pages given back.
    GrownPipe fourth(budget);
    EXPECT_EQ(fourth.pipe.size(), kGrownPipeBytes);
    EXPECT_EQ(budget.held(), 2 * kAddedPages);
}

TEST(PipeGrowth, APipeAlreadyAsLargeTakesNothing) {
    PipeBudget budget(4 * 2 * kAddedPages);
    Pipe pipe;
    ASSERT_GE(::fcntl(pipe.fd(), F_SETPIPE_SZ, static_cast<int>(kGrownPipeBytes)), 0);
    PipeGrowth growth(budget);
    growth.grow_once(pipe.fd(), kGrownPipeBytes);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(pipe.size(), kGrownPipeBytes);
}

// The fault this budget mends: a non-root user's agents, each growing its pipe, used up
// the user's pipe pages, and every new pipe of the user got 8 KiB. With more grown pipes
// alive than the limit holds, a fresh pipe still gets the default size. Meaningful when
// the kernel holds the process to the limit: CTest also runs it with the capabilities
// dropped (tests/core/CMakeLists.txt).
TEST(PipeGrowth, ManyGrownPipesLeaveAFreshPipeItsDefaultSize) {
    const size_t limit = user_pipe_page_limit();
    if (limit == 0) GTEST_SKIP() << "the kernel sets no pipe page limit";
    // Enough pipes that, all grown, they would hold more than the whole limit.
    const size_t count = limit / (kGrownPipeBytes / 4096) + 64;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 2 * count + 64) GTEST_SKIP() << "too few file descriptors allowed";

    PipeBudget& budget = PipeBudget::process();
    const size_t held_before = budget.held();
    std::vector<std::unique_ptr<GrownPipe>> pipes;
    for (size_t i = 0; i < count; ++i) pipes.push_back(std::make_unique<GrownPipe>(budget));
    const size_t grown = static_cast<size_t>(std::count_if(
        pipes.begin(), pipes.end(), [](const auto& p) { return p->pipe.size() > kDefaultPipeBytes; }));
    EXPECT_GT(grown, 0u);
    EXPECT_LE(budget.held(), budget.share());
    EXPECT_EQ(budget.held() - held_before, grown * kAddedPages);

    Pipe fresh;
    EXPECT_EQ(fresh.size(), kDefaultPipeBytes)
        << grown << " of " << count << " pipes grown, limit " << limit << " pages, held "
        << budget.held() << (held_to_user_pipe_limit() ? " (held to the limit)" : " (exempt)");
    pipes.clear();
    EXPECT_EQ(budget.held(), held_before);
}

}  // namespace
}  // namespace velquin
