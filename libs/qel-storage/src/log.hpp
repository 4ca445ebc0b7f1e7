// The store's two log events: the performance event of opening and the warning for a
// slow connection acquire. They go to the "qel_launcher::performance" logger when the application
// has registered one, else to the default logger.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::storage::detail::log {

struct OpenTimes {
  std::int64_t connection_us;
  std::int64_t migration_us;
  std::int64_t elapsed_us;
};

void storage_opened(const OpenTimes& times);
void warn(std::string_view message, std::int64_t elapsed_us);

}  // namespace qel::storage::detail::log
