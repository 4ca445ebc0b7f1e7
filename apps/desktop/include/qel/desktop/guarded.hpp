// Guarded<T>: a value behind one mutex that poisons itself when an operation leaves
// its locked region by an exception.
//
// A poisoned value is never handed out again: `lock` answers nothing from then on,
// and the owning module reports its poisoned-lock error. The mutex is a leaf lock:
// callers hold a `Locked` only for bookkeeping, never across a wait, a window call,
// a notification or another lock.
//
// A test can make a lock find its value as a holder that failed inside leaves it
// (poisoned): `holder_failed_asked` is that seam's answer, asked before each lock and
// defined beside the seam (guarded.cpp); while no test asks, it is one flag read.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::desktop {

namespace detail {
bool holder_failed_asked();
}  // namespace detail

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Locked(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The locked value, or nothing when the value is poisoned.
  std::optional<Locked> lock() {
    const bool holder_failed = detail::holder_failed_asked();
    mutex_.lock();
    if (holder_failed) poisoned_ = true;
    if (poisoned_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Locked(this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace qel::desktop
