// Starting a thread as a value: `std::thread` reports a thread the system cannot
// create by throwing, which would end the program from code that reports failures as
// values. A started thread must still be joined by its owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::base {

// A new thread running `body`, or `Io` with the system's reason ("cannot start a
// thread: {text}") when it cannot be created; `body` is dropped unrun then. Its test
// hook "thread.start" (`TestHook<bool()>`) answering true fails it with EAGAIN, as
// when the system's limit on threads is reached.
Result<std::thread> start_thread(std::move_only_function<void()> body);

// How one operation runs its independent items: `item(0)` ... `item(count - 1)`, each
// exactly once, in any order and possibly several at once, returning when every one
// has ended. Items report through what they write, never by throwing; the operation
// itself keeps its order and its first failure by looking at the items in order.
using Spread = std::function<void(std::size_t count, const std::function<void(std::size_t)>& item)>;

// The items one after another, on the calling thread.
void in_order(std::size_t count, const std::function<void(std::size_t)>& item);

// Results of independent items made ahead through a spread and taken in order, so
// that an operation keeps the order and the first failure of making them one after
// another. Once `go_on` (called from the spread's threads, so it must be safe there)
// says no for a result, no further item is started; an item not made by then is made
// by `take` when the walk in order reaches it.
template <class R>
class MadeAhead {
 public:
  MadeAhead(std::size_t count, const Spread& spread, std::function<R(std::size_t)> make,
            const std::function<bool(const R&)>& go_on)
      : made_(count), make_(std::move(make)) {
    std::atomic<bool> stop{false};
    spread(count, [&](std::size_t i) {
      if (stop.load(std::memory_order_relaxed)) return;
      made_[i].emplace(make_(i));
      if (!go_on(*made_[i])) stop.store(true, std::memory_order_relaxed);
    });
  }

  // The result of item `i`, made now if it was not made ahead; taken by the caller.
  R take(std::size_t i) {
    if (!made_[i]) made_[i].emplace(make_(i));
    return std::move(*made_[i]);
  }

 private:
  std::vector<std::optional<R>> made_;
  std::function<R(std::size_t)> make_;
};

}  // namespace qel::base
