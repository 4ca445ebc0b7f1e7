/*
 * Runs numbered items one after another on the calling thread, and starts threads with a failure
 * to start returned as an error instead of thrown.
 */
#include "qel/base/thread.hpp"

#include <cerrno>
#include <system_error>

#include "qel/base/fs.hpp"
#include "qel/base/test_hook.hpp"

namespace qel::base {

namespace {

TestHook<bool()> thread_start_refused{"thread.start"};

}  // namespace

void in_order(std::size_t count, const std::function<void(std::size_t)>& item) {
  for (std::size_t i = 0; i < count; ++i) item(i);
}

Result<std::thread> start_thread(std::move_only_function<void()> body) {
  // A test can make the start fail here, with the same message as a real failure.
  if (thread_start_refused().value_or(false)) return std::unexpected(fs::io_error(EAGAIN, "cannot start a thread"));
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // Only codes of these two categories are used as errno values; a code of another category is
    // reported as EAGAIN.
    const int code = e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                         ? e.code().value()
                         : EAGAIN;
    return std::unexpected(fs::io_error(code, "cannot start a thread"));
  }
}

}  // namespace qel::base
