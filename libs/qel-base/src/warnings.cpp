/*
 * Passes warnings to a replaceable sink shared by all threads, or to standard error when none is
 * set.
 */
#include "qel/base/warnings.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace qel::base {

namespace {

std::mutex sink_mutex;
WarningSink current_sink;

WarningSink sink() {
  std::lock_guard guard(sink_mutex);
  return current_sink;
}

}  // namespace

void set_warning_sink(WarningSink replacement) {
  std::lock_guard guard(sink_mutex);
  current_sink = std::move(replacement);
}

void warn(std::string_view message) {
  // Calls a copy with the mutex released, so a sink may itself call warn or set_warning_sink
  // without deadlock.
  if (auto told = sink()) {
    told(message);
    return;
  }
  std::string line(message);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

}  // namespace qel::base
