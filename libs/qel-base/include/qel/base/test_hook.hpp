// The one test seam: a process-wide point where a workflow calls out, so that a test
// can act at an exact step (kill the process, edit a file) or answer in place of the
// system (a failed sync, the free space of a file system).
//
// A hook is a named object beside the code that calls it; the product's headers
// declare none of them. A test reaches one by its name and its type (`test_hook`),
// which is the whole of its entry point: the tests' support library wraps the hooks
// the tests share. Unset, calling a hook does nothing (`TestHook<Args...>`) or
// answers none, and the caller asks the system (`TestHook<R(Args...)>`).
//
// The hook is copied out under a mutex held only for the copy, so setting it while a
// workflow runs is safe, and the hook itself runs with nothing held. An unset hook is
// only a flag read: a caller on a hot path pays nothing while no test sets it. Hooks are named
// once, at their construction (a namespace-scope object is named before `main`), and
// live as long as the program.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace qel::base {

namespace detail {
// Names `hook`, an object of type `type`; the first hook given a name keeps it.
void name_test_hook(std::string_view name, const std::type_info& type, void* hook);
// The hook named `name` when it is of type `type`, else null.
void* named_test_hook(std::string_view name, const std::type_info& type);

template <class F>
class HookSlot {
 public:
  void set(std::function<F> hook) {
    std::lock_guard guard(mutex_);
    hook_ = std::move(hook);
    set_.store(static_cast<bool>(hook_), std::memory_order_release);
  }

 protected:
  std::function<F> copy() const {
    if (!set_.load(std::memory_order_acquire)) return {};
    std::lock_guard guard(mutex_);
    return hook_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<F> hook_;
  std::atomic<bool> set_{false};  // whether `hook_` holds a hook
};
}  // namespace detail

// A step a workflow reports; the hook acts on it.
template <class... Args>
class TestHook : public detail::HookSlot<void(Args...)> {
 public:
  TestHook() = default;
  explicit TestHook(std::string_view name) { detail::name_test_hook(name, typeid(TestHook), this); }
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

  void operator()(Args... args) const {
    if (auto hook = this->copy()) hook(args...);
  }
};

// An answer of the system a test may give instead: none when unset or when the hook
// answers none, and the caller then asks the system itself.
template <class R, class... Args>
class TestHook<R(Args...)> : public detail::HookSlot<std::optional<R>(Args...)> {
 public:
  TestHook() = default;
  explicit TestHook(std::string_view name) { detail::name_test_hook(name, typeid(TestHook), this); }
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

  std::optional<R> operator()(Args... args) const {
    if (auto hook = this->copy()) return hook(args...);
    return std::nullopt;
  }
};

// The hook of type `Hook` named `name`, or null when no hook of that type has it.
template <class Hook>
Hook* test_hook(std::string_view name) {
  return static_cast<Hook*>(detail::named_test_hook(name, typeid(Hook)));
}

}  // namespace qel::base
