// Starting a thread as a value: `std::thread` reports a thread the system cannot
// create by throwing, which would end the program from code that reports failures as
// values. A started thread must still be joined by its owner.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "qel/distribution/base/result.hpp"

namespace qel::distribution {

// A new thread running `body`, or `Io` with the system's reason ("cannot start a
// thread: {text}") when it cannot be created; `body` is dropped unrun then.
Result<std::thread> start_thread(std::move_only_function<void()> body);

// The processors this thread may run on (at least 1): what more threads can use.
std::size_t usable_processors();

// Runs `body(worker, begin, end)` over consecutive ranges of [0, count) of at most
// `step` indices, on the calling thread (worker 0) and on up to `workers - 1` more
// threads (workers 1, 2, ...), with no more threads than the processors allow or than
// one per `per_thread` indices. Every index is covered exactly once, whatever the
// number of threads: a thread that cannot be started leaves its share to the others.
// `body` must not throw.
void parallel_for(std::size_t count, std::size_t step, std::size_t per_thread, std::size_t workers,
                  const std::function<void(std::size_t worker, std::size_t begin, std::size_t end)>& body);

// Test seam: after `allowed` more starts, every `start_thread` fails with EAGAIN as
// when the system's limit on threads is reached; `std::nullopt` ends the failing.
void fail_thread_starts_after(std::optional<std::size_t> allowed);

}  // namespace qel::distribution
