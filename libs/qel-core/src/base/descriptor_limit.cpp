#include "qel/core/base/descriptor_limit.hpp"

#include <atomic>

namespace qel::core {

namespace {

// RLIM_INFINITY stands for "nothing replaced": a soft limit that was already
// unlimited is never raised.
std::atomic<rlim_t> replaced{RLIM_INFINITY};

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t original = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) replaced.store(original);
}

std::optional<rlim_t> child_descriptor_limit() {
  const rlim_t original = replaced.load();
  if (original == RLIM_INFINITY) return std::nullopt;
  return original;
}

}  // namespace qel::core
