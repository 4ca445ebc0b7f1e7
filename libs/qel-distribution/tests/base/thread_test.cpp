// Work shared among threads: every index once, whatever threads the system grants.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "qel/distribution/base/thread.hpp"

namespace qel::distribution {
namespace {

// Runs parallel_for over sizes, steps and thread limits and checks that every index is visited
// exactly once. The last case passes zero for step, per_thread and workers, and must still cover
// its ten indices.
TEST(ParallelFor, CoversEveryIndexOnceWhateverThreadsStart) {
  struct Case {
    std::size_t count, step, per_thread, workers;
    std::optional<std::size_t> starts;  // threads the system grants; none: no limit
  };
  const std::vector<Case> cases{
      {0, 64, 1, 8, std::nullopt},   {1, 64, 1, 8, std::nullopt},  {65, 64, 1, 8, std::nullopt},
      {1000, 7, 10, 8, std::nullopt}, {1000, 1, 1, 3, std::nullopt}, {1000, 64, 1, 8, 0u},
      {1000, 64, 1, 8, 1u},          {5000, 64, 256, 1, std::nullopt}, {10, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Atomic because the callback may run on several threads at once.
    std::vector<std::atomic<int>> seen(c.count);
    std::mutex mutex;
    std::set<std::size_t> workers;
    // Set just before the call and lifted right after it, so the limit of one case does not reach
    // the next.
    fail_thread_starts_after(c.starts);
    parallel_for(c.count, c.step, c.per_thread, c.workers, [&](std::size_t worker, std::size_t begin, std::size_t end) {
      EXPECT_LE(end - begin, std::max<std::size_t>(c.step, 1));
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
      std::lock_guard lock(mutex);
      workers.insert(worker);
    });
    fail_thread_starts_after(std::nullopt);
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i], 1) << "index " << i << " of " << c.count;
    // The extra one stands for the calling thread, which must do the work when no thread starts.
    // For 1000 indices, 8 workers and 1 granted start the bound is min(8, 2, 1000) = 2.
    const std::size_t allowed = std::min({c.workers, c.starts ? *c.starts + 1 : c.workers,
                                          c.count / std::max<std::size_t>(c.per_thread, 1)});
    // Fewer workers than allowed is fine, since one may finish the work before another gets any.
    // The floor of one covers the cases where the bound comes to zero.
    EXPECT_LE(workers.size(), std::max<std::size_t>(allowed, 1)) << c.count;
    for (std::size_t w : workers) EXPECT_LT(w, std::max<std::size_t>(c.workers, 1));
  }
}

}  // namespace
}  // namespace qel::distribution
