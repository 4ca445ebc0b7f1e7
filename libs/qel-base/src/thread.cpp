#include "qel/base/thread.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "qel/base/fs.hpp"

namespace qel::base {

namespace {

// Starts left before the seam fails them; negative when the seam is off.
std::atomic<long long> starts_left{-1};

bool seam_refuses() {
  long long left = starts_left.load();
  while (left >= 0) {
    if (left == 0) return true;
    if (starts_left.compare_exchange_weak(left, left - 1)) return false;
  }
  return false;
}

}  // namespace

void in_order(std::size_t count, const std::function<void(std::size_t)>& item) {
  for (std::size_t i = 0; i < count; ++i) item(i);
}

Result<std::thread> start_thread(std::move_only_function<void()> body) {
  if (seam_refuses()) return std::unexpected(fs::io_error(EAGAIN, "cannot start a thread"));
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    const int code = e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                         ? e.code().value()
                         : EAGAIN;
    return std::unexpected(fs::io_error(code, "cannot start a thread"));
  }
}

void fail_thread_starts_after(std::optional<std::size_t> allowed) {
  starts_left.store(allowed ? static_cast<long long>(*allowed) : -1);
}

}  // namespace qel::base
