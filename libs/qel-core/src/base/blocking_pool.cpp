#include "qel/core/base/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "qel/base/thread.hpp"

namespace qel::core {

BlockingPool::BlockingPool(std::size_t threads) : BlockingPool(threads, threads) {}

BlockingPool::BlockingPool(std::size_t threads, std::size_t at_most) {
  if (threads == 0) threads = 1;
  limit_ = at_most < threads ? threads : at_most;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = base::start_thread([this] { run(); });
    if (!started) break;  // fewer threads; with none, tasks run on their callers
    threads_.push_back(std::move(*started));
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::enqueue(std::move_only_function<void()> task) {
  std::unique_lock lock(mutex_);
  if (threads_.empty()) {
    lock.unlock();
    task();
    return;
  }
  tasks_.push_back(std::move(task));
  // More queued tasks than waiting threads: every thread is taken, so a new one
  // serves this task. A thread the system refuses leaves the task queued for the
  // threads there are.
  if (tasks_.size() > idle_ && threads_.size() < limit_ && !stopping_) {
    if (auto started = base::start_thread([this] { run(); })) threads_.push_back(std::move(*started));
  }
  lock.unlock();
  ready_.notify_one();
}

void BlockingPool::run() {
  while (true) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

namespace {

// What the caller and its helpers share. A helper that starts after the last item
// was taken finds nothing to do and never touches `item`, which may be gone by then.
struct Spreading {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* item = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t finished = 0;
  std::size_t failed_at = 0;
  std::exception_ptr failure;
};

void take_items(Spreading& s) {
  for (;;) {
    const std::size_t i = s.next.fetch_add(1);
    if (i >= s.count) return;
    std::exception_ptr thrown;
    try {
      (*s.item)(i);
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(s.mutex);
    if (thrown && (!s.failure || i < s.failed_at)) {
      s.failure = thrown;
      s.failed_at = i;
    }
    if (++s.finished == s.count) s.ended.notify_all();
  }
}

}  // namespace

void BlockingPool::spread(std::size_t count, const std::function<void(std::size_t)>& item) {
  if (count == 0) return;
  auto shared = std::make_shared<Spreading>();
  shared->count = count;
  shared->item = &item;
  const std::size_t helpers = std::min(count - 1, size());
  for (std::size_t h = 0; h < helpers; ++h) enqueue([shared] { take_items(*shared); });
  take_items(*shared);
  std::unique_lock lock(shared->mutex);
  shared->ended.wait(lock, [&] { return shared->finished == shared->count; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace qel::core
