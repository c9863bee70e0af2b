// The readiness notifier and the deadline forms of the stream queue and the result latch:
// what an event loop (or a Python thread that must run its signal handlers) waits with.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/readiness_notifier.h"
#include "core/runtime/result_latch.h"
#include "core/runtime/runtime.h"
#include "core/runtime/stream_queue.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<ReadinessNotifier> make_notifier() {
    std::error_code error;
    auto notifier = ReadinessNotifier::create(error);
    EXPECT_FALSE(error) << error.message();
    return notifier;
}

bool readable_now(const ReadinessNotifier& notifier) { return notifier.wait_readable(0); }

TEST(ReadinessNotifier, ListsEachMarkedTokenOnceInFirstMarkOrder) {
    auto notifier = make_notifier();
    ASSERT_NE(notifier, nullptr);
    EXPECT_FALSE(readable_now(*notifier));
    for (uint64_t token : {7u, 3u, 7u, 9u, 3u}) notifier->mark(token);
    EXPECT_TRUE(readable_now(*notifier));
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{7, 3, 9}));
    // Taken: quiet until the next mark, and a token may be listed again.
    EXPECT_FALSE(readable_now(*notifier));
    EXPECT_TRUE(notifier->take_ready().empty());
    notifier->mark(7);
    EXPECT_TRUE(readable_now(*notifier));
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{7}));
}

TEST(ReadinessNotifier, DescriptorIsCloseOnExecAndNonBlocking) {
    auto notifier = make_notifier();
    ASSERT_NE(notifier, nullptr);
    EXPECT_TRUE(::fcntl(notifier->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(notifier->fd(), F_GETFL) & O_NONBLOCK);
}

TEST(ReadinessNotifier, ClosesItsDescriptorWhenReleased) {
    int fd = -1;
    {
        auto notifier = make_notifier();
        ASSERT_NE(notifier, nullptr);
        fd = notifier->fd();
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Puts the read end's twin on `fd`'s number: a write to the old descriptor `fd` (closed,
// its number free) would land in the pipe instead of failing unseen with EBADF.
struct PipeOnNumber {
    int read_end = -1;

    explicit PipeOnNumber(int fd) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_end = ends[0];
        if (::dup2(ends[1], fd) < 0) read_end = -1;
        ::close(ends[1]);
        number_ = fd;
    }
    ~PipeOnNumber() {
        if (read_end >= 0) ::close(read_end);
        if (number_ >= 0) ::close(number_);
    }
    bool written() const {
        char byte;
        return ::read(read_end, &byte, 1) > 0;
    }

private:
    int number_ = -1;
};

TEST(ReadinessNotifier, AWatchOutlivingItsNotifierIsInert) {
    auto notifier = make_notifier();
    ASSERT_NE(notifier, nullptr);
    const int fd = notifier->fd();
    ReadinessWatch watch(notifier, 1);
    notifier.reset();
    PipeOnNumber reused(fd);
    ASSERT_GE(reused.read_end, 0);
    watch.signal();
    EXPECT_FALSE(reused.written());
}

// A loop's close() gives the descriptor back at once, even while a watch holds the
// notifier (as one does for the moment it signals), and later marks write nothing.
TEST(ReadinessNotifier, CloseGivesTheDescriptorBackWhileAWatchHoldsIt) {
    auto notifier = make_notifier();
    ASSERT_NE(notifier, nullptr);
    const int fd = notifier->fd();
    std::shared_ptr<ReadinessNotifier> held_by_a_signalling_watch = notifier;
    notifier->close();
    notifier.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(held_by_a_signalling_watch->fd(), -1);
    PipeOnNumber reused(fd);
    ASSERT_GE(reused.read_end, 0);
    held_by_a_signalling_watch->mark(5);
    EXPECT_FALSE(reused.written());
    EXPECT_FALSE(held_by_a_signalling_watch->wait_readable(0));
    EXPECT_EQ(held_by_a_signalling_watch->take_ready(), (std::vector<uint64_t>{5}));
}

// Watches signalling from other threads while the loop closes: the descriptor is gone
// when close() returns, whoever still holds the notifier.
TEST(ReadinessNotifier, CloseWhileWatchesSignalGivesTheDescriptorBackAtOnce) {
    auto notifier = make_notifier();
    ASSERT_NE(notifier, nullptr);
    const int fd = notifier->fd();
    std::atomic<bool> closed{false};
    std::vector<std::thread> signallers;
    for (uint64_t t = 0; t < 4; ++t) {
        signallers.emplace_back([&, t, watch = ReadinessWatch(notifier, t)] {
            while (!closed.load()) watch.signal();
            for (int i = 0; i < 1000; ++i) watch.signal();  // after the close, too
        });
    }
    notifier->close();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    closed.store(true);
    notifier.reset();
    for (auto& signaller : signallers) signaller.join();
}

// Many threads mark while one loop waits on the descriptor and takes: every token marked
// is seen by the loop (no wake-up is lost between a take and a mark).
TEST(ReadinessNotifier, NoMarkIsLostBetweenTakes) {
    auto notifier = make_notifier();
    constexpr uint64_t kThreads = 4;
    constexpr uint64_t kMarksEach = 2000;
    std::vector<std::thread> markers;
    for (uint64_t t = 0; t < kThreads; ++t) {
        markers.emplace_back([&, t] {
            for (uint64_t i = 0; i < kMarksEach; ++i) notifier->mark(t * kMarksEach + i);
        });
    }
    std::set<uint64_t> seen;
    const auto limit = Clock::now() + 30s;  // a hang catcher
    while (seen.size() < kThreads * kMarksEach && Clock::now() < limit) {
        if (!notifier->wait_readable(1000)) continue;
        for (uint64_t token : notifier->take_ready()) seen.insert(token);
    }
    for (auto& marker : markers) marker.join();
    EXPECT_EQ(seen.size(), kThreads * kMarksEach);
}

TEST(StreamQueueDeadline, AnswersByWhatIsThereWhenTheDeadlinePasses) {
    struct Case {
        const char* name;
        std::vector<int> pushed;
        bool finish;
        std::vector<int> expected;
        bool ended;
    };
    const Case cases[] = {
        {"empty and open: nothing, not ended", {}, false, {}, false},
        {"items: they come, not ended", {1, 2}, false, {1, 2}, false},
        {"items then end: items, ended once drained", {1, 2}, true, {1, 2}, true},
        {"ended and empty", {}, true, {}, true},
    };
    for (const Case& c : cases) {
        for (bool blocking : {true, false}) {
            StreamQueue<int> queue(runtime_executor());
            for (int item : c.pushed) queue.push(item);
            if (c.finish) queue.finish();
            std::vector<int> out;
            const bool ended = blocking ? queue.pop_some_until(out, 10, Clock::now() - 1s)
                                        : queue.try_pop_some(out, 10);
            EXPECT_EQ(out, c.expected) << c.name;
            EXPECT_EQ(ended, c.ended) << c.name;
        }
    }
}

TEST(StreamQueueDeadline, TakesAtMostMaxAndReportsTheEndOnlyWhenDrained) {
    StreamQueue<int> queue(runtime_executor());
    for (int i = 1; i <= 3; ++i) queue.push(i);
    queue.finish();
    std::vector<int> out;
    EXPECT_FALSE(queue.try_pop_some(out, 2));
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
    // `max` bounds the size of `out`, as in pop_some_blocking.
    EXPECT_TRUE(queue.try_pop_some(out, 3));
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
}

TEST(StreamQueueDeadline, APushWakesAWaiterLongBeforeItsDeadline) {
    StreamQueue<int> queue(runtime_executor());
    std::thread pusher([&] { queue.push(5); });
    std::vector<int> out;
    const auto far = Clock::now() + 60s;
    while (out.empty() && Clock::now() < far) queue.pop_some_until(out, 10, far);
    pusher.join();
    EXPECT_EQ(out, (std::vector<int>{5}));
}

TEST(StreamQueueWatch, SignalsOnEveryChangeAndAtOnceWhenAlreadyReady) {
    auto notifier = make_notifier();
    StreamQueue<int> queue(runtime_executor());
    queue.watch(std::make_shared<ReadinessWatch>(notifier, 11));
    EXPECT_TRUE(notifier->take_ready().empty());  // nothing to say yet

    queue.push(1);
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{11}));
    std::vector<int> batch{2, 3};
    queue.push_all(batch);
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{11}));
    queue.finish();
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{11}));

    // A second watch on a queue with items (or ended) signals at once.
    queue.watch(std::make_shared<ReadinessWatch>(notifier, 12));
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{12}));
}

TEST(ResultLatchDeadline, WaitUntilAndWatch) {
    auto notifier = make_notifier();
    ResultLatch<int> latch;
    EXPECT_EQ(latch.wait_until(Clock::now() - 1s), nullptr);
    latch.watch(std::make_shared<ReadinessWatch>(notifier, 4));
    EXPECT_TRUE(notifier->take_ready().empty());

    std::thread publisher([&] { latch.publish(std::make_shared<const int>(42)); });
    std::shared_ptr<const int> value;
    const auto far = Clock::now() + 60s;
    while (!value && Clock::now() < far) value = latch.wait_until(far);
    publisher.join();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 42);
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{4}));

    latch.watch(std::make_shared<ReadinessWatch>(notifier, 5));  // already published
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{5}));
}

}  // namespace
}  // namespace velquin
