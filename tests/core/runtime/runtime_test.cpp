// The runtime's small concurrent pieces: the event stream queue, the cancel token, the
// completion flag, the result latch and block_on.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/runtime/cancel_token.h"
#include "core/runtime/completion_flag.h"
#include "core/runtime/result_latch.h"
#include "core/runtime/runtime.h"
#include "core/runtime/stream_queue.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

std::vector<int> drain(StreamQueue<int>& queue) {
    std::vector<int> items;
    while (auto item = queue.pop_blocking()) items.push_back(*item);
    return items;
}

TEST(StreamQueue, DeliversInOrderThenEnds) {
    StreamQueue<int> queue(runtime_executor());
    std::vector<int> batch{3, 4};
    EXPECT_TRUE(queue.push(1));
    EXPECT_TRUE(queue.push(2));
    EXPECT_TRUE(queue.push_all(batch));
    EXPECT_TRUE(batch.empty());
    queue.finish();
    EXPECT_FALSE(queue.push(5));  // nothing after the end
    EXPECT_EQ(drain(queue), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(queue.pop_blocking().has_value());  // and the end repeats
}

TEST(StreamQueue, FinishKeepingKeepsOnlyTheFirstItems) {
    struct Case {
        size_t keep;
        std::vector<int> expected;
    };
    for (const Case& c : {Case{0, {}}, Case{2, {1, 2}}, Case{3, {1, 2, 3}}, Case{10, {1, 2, 3}}}) {
        StreamQueue<int> queue(runtime_executor());
        for (int i = 1; i <= 3; ++i) queue.push(i);
        queue.finish_keeping(c.keep);
        queue.finish_keeping(0);  // a second end changes nothing
        EXPECT_EQ(drain(queue), c.expected) << c.keep;
    }
}

TEST(StreamQueue, AGoneReceiverDropsWhatIsBufferedAndRefusesMore) {
    StreamQueue<int> queue(runtime_executor());
    queue.push(1);
    queue.close_receiver();
    std::vector<int> batch{2};
    EXPECT_FALSE(queue.push(3));
    EXPECT_FALSE(queue.push_all(batch));
    EXPECT_TRUE(batch.empty());
    queue.finish();
    EXPECT_FALSE(queue.pop_blocking().has_value());
}

TEST(StreamQueue, BatchesRespectTheLimitAndWakeBlockedTakers) {
    StreamQueue<int> queue(runtime_executor());
    auto taken = std::async(std::launch::async, [&] {
        std::vector<int> out;
        queue.pop_some_blocking(out, 2);  // blocks until the producer pushes
        return out;
    });
    ASSERT_EQ(taken.wait_for(50ms), std::future_status::timeout);
    std::vector<int> batch{1, 2, 3};
    queue.push_all(batch);
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taken.get(), (std::vector<int>{1, 2}));
    std::vector<int> rest;
    queue.pop_some_blocking(rest, 10);
    EXPECT_EQ(rest, (std::vector<int>{3}));
}

TEST(StreamQueue, AnAwaitingConsumerOnTheRuntimeSeesEveryItem) {
    StreamQueue<int> queue(runtime_executor());
    std::promise<std::vector<int>> result;
    asio::co_spawn(
        runtime_executor(),
        [&]() -> asio::awaitable<void> {
            std::vector<int> items;
            for (;;) {
                auto item = co_await queue.pop();
                if (!item) break;
                items.push_back(*item);
            }
            result.set_value(items);
        },
        asio::detached);
    for (int i = 0; i < 1000; ++i) queue.push(i);
    queue.finish();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto items = future.get();
    ASSERT_EQ(items.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(items[i], i);
}

TEST(CancelToken, RunsEachCallbackOnceAndLateOnesAtOnce) {
    CancelToken token;
    int first = 0, removed = 0, late = 0;
    token.on_cancel([&] { ++first; });
    const uint64_t handle = token.on_cancel([&] { ++removed; });
    token.remove(handle);
    // A callback may use the token itself: it runs outside the token's lock.
    token.on_cancel([&] { token.remove(12345); });
    token.cancel();
    token.cancel();
    token.on_cancel([&] { ++late; });
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, ConcurrentCancelsRunCallbacksExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        CancelToken token;
        std::atomic<int> calls{0};
        for (int i = 0; i < 8; ++i) token.on_cancel([&] { ++calls; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { token.cancel(); });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(calls.load(), 8);
    }
}

TEST(CompletionFlag, WakesEveryWaiterAndBoundsWaits) {
    CompletionFlag flag(runtime_executor());
    auto waiter = [&]() -> asio::awaitable<bool> {
        co_await flag.wait();
        co_return flag.is_set();
    };
    auto timed = [&](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
        co_return co_await flag.wait_for(limit);
    };
    EXPECT_FALSE(block_on(timed(20ms)));  // not set: the limit ends the wait
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(std::async(std::launch::async, [&] { return block_on(waiter()); }));
    flag.set();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    EXPECT_TRUE(block_on(timed(10s)));
    EXPECT_TRUE(block_on(waiter()));  // after the fact, at once
}

TEST(ResultLatch, TheFirstPublicationWinsForEveryWaiter) {
    ResultLatch<std::string> latch;
    EXPECT_EQ(latch.try_get(), nullptr);
    std::vector<std::future<std::shared_ptr<const std::string>>> waiters;
    for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [&] { return latch.wait_blocking(); }));
    auto first = std::make_shared<const std::string>("first");
    latch.publish(first);
    latch.publish(std::make_shared<const std::string>("second"));
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(w.get(), first);
    }
    EXPECT_EQ(latch.try_get(), first);
}

TEST(BlockOn, ReturnsTheValueOrRethrows) {
    auto value = []() -> asio::awaitable<int> { co_return 42; };
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    };
    EXPECT_EQ(block_on(value()), 42);
    EXPECT_THROW(block_on(failing()), std::runtime_error);
    EXPECT_GE(runtime_thread_count(), 1u);
}

}  // namespace
}  // namespace velquin
