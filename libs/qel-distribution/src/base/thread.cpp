/*
 * Starts threads with failure returned as a value, and spreads an index range over several of
 * them. The calling thread takes part as worker 0, so a refused start costs parallelism but no
 * work. A process-wide atomic countdown can make starts fail on purpose.
 */
#include "qel/distribution/base/thread.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "qel/distribution/base/fs.hpp"

namespace qel::distribution {

namespace {

// Starts left before the seam fails them; negative when the seam is off.
std::atomic<long long> starts_left{-1};

bool seam_refuses() {
  long long left = starts_left.load();
  // A failed exchange reloads the count, so concurrent starts cannot take the same permit or push
  // it below zero, which would switch the seam off.
  while (left >= 0) {
    if (left == 0) return true;
    if (starts_left.compare_exchange_weak(left, left - 1)) return false;
  }
  return false;
}

}  // namespace

Result<std::thread> start_thread(std::move_only_function<void()> body) {
  if (seam_refuses()) return std::unexpected(fs::io_error(EAGAIN, "cannot start a thread"));
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // Codes of other categories are not errno values, so they become EAGAIN.
    const int code = e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                         ? e.code().value()
                         : EAGAIN;
    return std::unexpected(fs::io_error(code, "cannot start a thread"));
  }
}

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

void parallel_for(std::size_t count, std::size_t step, std::size_t per_thread, std::size_t workers,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  step = std::max<std::size_t>(step, 1);
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t worker) {
    // Workers claim ranges from one shared counter: count 10 and step 4 give [0,4), [4,8) and
    // [8,10).
    for (std::size_t begin; (begin = next.fetch_add(step)) < count;)
      body(worker, begin, std::min(count, begin + step));
  };
  // With count 100 and per_thread 40 this is at most 2: one new thread plus the caller.
  const std::size_t wanted =
      std::min({count / std::max<std::size_t>(per_thread, 1), usable_processors(), workers});
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < wanted; ++w) {
    auto started = start_thread([&work, w] { work(w); });
    if (!started) break;
    threads.push_back(std::move(*started));
  }
  work(0);
  // The threads use this frame's counter and body by reference, so they must end before it does.
  for (std::thread& t : threads) t.join();
}

void fail_thread_starts_after(std::optional<std::size_t> allowed) {
  starts_left.store(allowed ? static_cast<long long>(*allowed) : -1);
}

}  // namespace qel::distribution
