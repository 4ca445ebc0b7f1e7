// Starting a thread as a value: `std::thread` reports a thread the system cannot
// create by throwing, which would end the program from code that reports failures as
// values. A started thread must still be joined by its owner.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>

#include "qel/distribution/base/result.hpp"

namespace qel::distribution {

// A new thread running `body`, or `Io` with the system's reason ("cannot start a
// thread: {text}") when it cannot be created; `body` is dropped unrun then.
Result<std::thread> start_thread(std::move_only_function<void()> body);

// How one operation runs its independent items: `item(0)` ... `item(count - 1)`, each
// exactly once, in any order and possibly several at once, returning when every one
// has ended. Items report through what they write, never by throwing; the operation
// itself keeps its order and its first failure by looking at the items in order.
using Spread = std::function<void(std::size_t count, const std::function<void(std::size_t)>& item)>;

// The items one after another, on the calling thread.
void in_order(std::size_t count, const std::function<void(std::size_t)>& item);

// Test seam: after `allowed` more starts, every `start_thread` fails with EAGAIN as
// when the system's limit on threads is reached; `std::nullopt` ends the failing.
void fail_thread_starts_after(std::optional<std::size_t> allowed);

}  // namespace qel::distribution
