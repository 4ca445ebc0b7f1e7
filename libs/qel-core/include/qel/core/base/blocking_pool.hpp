// BlockingPool: a fixed number of threads for work that blocks on the disk, the
// database, archives, hashing or the process table, so that it never runs on a
// thread of the desktop shell.
//
// `submit` queues a task and returns its future; tasks start in the order queued.
// A fixed pool never grows: a task that waits for another task of the same pool can
// starve it, so tasks only wait for things outside the pool. A growing pool (given an
// upper bound above its first threads) starts one more thread whenever a task is
// queued while no thread is free, up to the bound, and keeps it: tasks that wait a
// long time (a download, a dialog) then hold threads of their own instead of keeping
// short tasks queued behind them. Destroying the pool runs what is queued, then joins
// its threads. Safe to use from any thread.
//
// The threads the system refuses to start are left out: the pool runs with those it
// got, and when it got none, each task runs on the thread that queues it.
//
// `pooled<E>(pool, work)` is how a caller waits for its work there: a task that ended
// by an exception becomes the caller's own error `E`, converted from the
// `TaskFailure` (module_error.hpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "qel/core/base/module_error.hpp"

namespace qel::core {

class BlockingPool {
 public:
  // A fixed pool of `threads`.
  explicit BlockingPool(std::size_t threads);
  // `threads` at once, growing on demand to at most `at_most` (never fewer than
  // `threads`).
  BlockingPool(std::size_t threads, std::size_t at_most);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The threads running now.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  // Runs `task` on the pool and waits for its result; a task that failed (threw)
  // gives the failure's text instead. A task of this pool that waits here keeps its
  // thread meanwhile: such waits must be few (one per exclusive lock), never one per
  // thread.
  template <class F>
  auto run(F&& task) -> std::expected<std::invoke_result_t<std::decay_t<F>>, std::string> {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>>>) {
        submit(std::forward<F>(task)).get();
        return {};
      } else {
        return submit(std::forward<F>(task)).get();
      }
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  }

  // Runs `item(0)` ... `item(count - 1)` on the calling thread and on the pool's
  // threads that are free meanwhile, and returns when every item has ended. Safe from
  // a task of this pool: the caller takes items itself and waits only for items
  // already running, never for a helper still queued, so a busy (or a fixed, full)
  // pool only makes it run them all alone. An item that throws does not stop the
  // others; the failure of the lowest such item is thrown here once all have ended.
  void spread(std::size_t count, const std::function<void(std::size_t)>& item);

  template <class F>
  auto submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<R()> packaged(std::forward<F>(task));
    std::future<R> result = packaged.get_future();
    enqueue(std::move_only_function<void()>(std::move(packaged)));
    return result;
  }

 private:
  void enqueue(std::move_only_function<void()> task);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool stopping_ = false;
  std::size_t idle_ = 0;   // threads waiting for a task
  std::size_t limit_ = 0;  // the most threads the pool starts
  std::vector<std::thread> threads_;
};

namespace detail {
// `work`'s result under `E`: a result that already fails with `E` stays as it is, any
// other value becomes the value of a result failing with `E`.
template <class R, class E>
struct Pooled {
  using type = std::expected<R, E>;
  static constexpr bool joined = false;
};
template <class T, class E>
struct Pooled<std::expected<T, E>, E> {
  using type = std::expected<T, E>;
  static constexpr bool joined = true;
};
template <class F>
using WorkResult = std::invoke_result_t<std::decay_t<F>>;
}  // namespace detail

// Runs `work` on `pool` and waits for it. A task that ended by an exception is
// `E(TaskFailure{text})`; otherwise the answer is `work`'s result when that already
// fails with `E`, and a result holding `work`'s value when not.
template <class E, class F>
auto pooled(BlockingPool& pool, F&& work) -> typename detail::Pooled<detail::WorkResult<F>, E>::type {
  using Answer = detail::Pooled<detail::WorkResult<F>, E>;
  auto done = pool.run(std::forward<F>(work));
  if (!done) return std::unexpected(E(TaskFailure{std::move(done).error()}));
  if constexpr (Answer::joined)
    return std::move(*done);
  else if constexpr (std::is_void_v<detail::WorkResult<F>>)
    return {};
  else
    return typename Answer::type(std::in_place, std::move(*done));
}

// The same for work whose result fails with the caller's error: a failed task is
// that error too.
template <class F>
auto pooled(BlockingPool& pool, F&& work) -> detail::WorkResult<F> {
  return pooled<typename detail::WorkResult<F>::error_type>(pool, std::forward<F>(work));
}

}  // namespace qel::core
