#include "qel/core/base/blocking_pool.hpp"

#include "qel/distribution/base/thread.hpp"

namespace qel::core {

BlockingPool::BlockingPool(std::size_t threads) : BlockingPool(threads, threads) {}

BlockingPool::BlockingPool(std::size_t threads, std::size_t at_most) {
  if (threads == 0) threads = 1;
  limit_ = at_most < threads ? threads : at_most;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = distribution::start_thread([this] { run(); });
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
    if (auto started = distribution::start_thread([this] { run(); })) threads_.push_back(std::move(*started));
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

}  // namespace qel::core
