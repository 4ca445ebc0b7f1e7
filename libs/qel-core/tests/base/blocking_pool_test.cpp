#include "qel/core/base/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/base/thread.hpp"
#include "seams.hpp"

namespace qel::core {
namespace {

// Threads the system refuses end nothing: the pool runs on those it got, and on its
// callers when it got none.
TEST(BlockingPool, ThreadsThatCannotStartLeaveAWorkingPool) {
  for (const std::size_t started : {0u, 1u}) {
    ::qel::distribution::testing::fail_thread_starts_after(started);
    BlockingPool pool(3);
    ::qel::distribution::testing::fail_thread_starts_after(std::nullopt);
    EXPECT_EQ(pool.size(), started);
    const auto caller = std::this_thread::get_id();
    auto ran = pool.run([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran == caller, started == 0) << started;
  }
}

TEST(BlockingPool, RunsTasksOnAFixedNumberOfItsOwnThreads) {
  std::atomic<int> running{0}, most{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::latch both_started(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<int>> results;
  {
    BlockingPool pool(2);
    for (int i = 0; i < 6; ++i)
      results.push_back(pool.submit([&, i] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        if (i < 2) {
          both_started.count_down();
          released.wait();
        }
        --running;
        return i * i;
      }));
    both_started.wait();  // two tasks run at once: the pool has two threads
    EXPECT_EQ(running.load(), 2);
    release.set_value();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].get(), i * i);
  }
  EXPECT_EQ(most.load(), 2);
  EXPECT_LE(threads.size(), 2u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// A growing pool starts a thread for each task that finds every thread taken, up to
// its bound; beyond it tasks wait their turn.
TEST(BlockingPool, AGrowingPoolStartsThreadsUpToItsBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch three_started(3);
  std::atomic<int> started{0};
  std::vector<std::future<void>> results;
  {
    BlockingPool pool(1, 3);
    EXPECT_EQ(pool.size(), 1u);
    for (int i = 0; i < 5; ++i)
      results.push_back(pool.submit([&] {
        if (++started <= 3) three_started.count_down();
        released.wait();
      }));
    three_started.wait();
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(started.load(), 3);  // the other two wait for a free thread
    release.set_value();
    for (auto& result : results) result.get();
    EXPECT_EQ(started.load(), 5);
    EXPECT_EQ(pool.size(), 3u);
  }
}

TEST(BlockingPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(1);
    for (int i = 0; i < 20; ++i) (void)pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 20);
}

// Every item runs exactly once, on the caller and on the pool's threads.
TEST(BlockingPool, SpreadRunsEveryItemOnce) {
  BlockingPool pool(4);
  std::vector<std::atomic<int>> runs(500);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  pool.spread(runs.size(), [&](std::size_t i) {
    ++runs[i];
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), 5u);
  pool.spread(0, [](std::size_t) { ADD_FAILURE() << "no item to run"; });
}

// A task of a full fixed pool that spreads its items runs them all itself: it never
// waits for a helper that cannot start.
TEST(BlockingPool, SpreadFromATaskOfAFullPoolRunsOnTheCaller) {
  BlockingPool pool(1);
  auto ran = pool.run([&] {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0}, count{0};
    pool.spread(64, [&](std::size_t) {
      ++count;
      if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    return std::pair(count.load(), elsewhere.load());
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->first, 64);
  EXPECT_EQ(ran->second, 0);
}

// Items that throw do not stop the others; the lowest one's failure reaches the caller
// once every item has ended.
TEST(BlockingPool, SpreadThrowsTheLowestFailingItemAfterAllEnded) {
  BlockingPool pool(3);
  std::atomic<int> ended{0};
  try {
    pool.spread(40, [&](std::size_t i) {
      ++ended;
      if (i == 31 || i == 7 || i == 19) throw std::runtime_error("item " + std::to_string(i));
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 7");
  }
  EXPECT_EQ(ended.load(), 40);
}

}  // namespace
}  // namespace qel::core
