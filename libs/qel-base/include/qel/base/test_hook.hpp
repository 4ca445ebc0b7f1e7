// A process-wide point where a workflow calls out, so that a test can act at an exact
// step (kill the process, edit a file). Unset, calling it does nothing. The hook is
// copied out under a mutex held only for the copy, so setting it while a workflow
// runs is safe, and the hook itself runs with nothing held.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace qel::base {

template <class... Args>
class TestHook {
 public:
  void set(std::function<void(Args...)> hook) {
    std::lock_guard guard(mutex_);
    hook_ = std::move(hook);
  }

  void operator()(Args... args) const {
    std::function<void(Args...)> hook;
    {
      std::lock_guard guard(mutex_);
      hook = hook_;
    }
    if (hook) hook(args...);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(Args...)> hook_;
};

}  // namespace qel::base
