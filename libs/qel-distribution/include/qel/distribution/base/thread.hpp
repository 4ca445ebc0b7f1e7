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

// Test seam: after `allowed` more starts, every `start_thread` fails with EAGAIN as
// when the system's limit on threads is reached; `std::nullopt` ends the failing.
void fail_thread_starts_after(std::optional<std::size_t> allowed);

}  // namespace qel::distribution
