#include "automation_trace.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>

namespace qel::desktop::gtk {
namespace {
std::atomic<bool> traced{false};
}

void enable_automation_trace() { traced = true; }

bool automation_traced() { return traced.load(std::memory_order_relaxed); }

void automation_trace(std::string_view line) {
  if (!automation_traced()) return;
  const gint64 us = g_get_monotonic_time();
  // One call, so that lines written from several threads never interleave.
  std::fprintf(stderr, "automation trace %lld.%06lld %.*s\n", static_cast<long long>(us / 1000000),
               static_cast<long long>(us % 1000000), static_cast<int>(line.size()), line.data());
}

}  // namespace qel::desktop::gtk
