#include "log.hpp"

#include <spdlog/spdlog.h>

namespace qel::storage::detail::log {

namespace {

// The one target every performance event goes to; the application registers it.
std::shared_ptr<spdlog::logger> performance() {
  auto logger = spdlog::get("qel_launcher::performance");
  return logger ? logger : spdlog::default_logger();
}

}  // namespace

void storage_opened(const OpenTimes& times) {
  performance()->info(
      "storage initialization completed operation=storage_open connection_us={} migration_us={} "
      "elapsed_us={} outcome=success",
      times.connection_us, times.migration_us, times.elapsed_us);
}

void warn(std::string_view message, std::int64_t elapsed_us) {
  spdlog::default_logger()->warn("{} elapsed_us={}", message, elapsed_us);
}

}  // namespace qel::storage::detail::log
