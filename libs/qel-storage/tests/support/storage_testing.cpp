#include "storage_testing.hpp"

#include "migrations.hpp"
#include "query.hpp"
#include "store_open.hpp"

namespace qel::storage::testing {

Result<Store> open(const std::filesystem::path& path, const OpenOptions& options) {
  return detail::open_store(path, options.target_version, options.acquire_timeout, options.busy_timeout);
}

std::size_t waiting(const Store& store) { return detail::Access::pool(store).waiting(); }

std::vector<std::string_view> migration_scripts() {
  std::vector<std::string_view> scripts;
  for (const auto& migration : detail::migrations()) scripts.push_back(migration.sql);
  return scripts;
}

}  // namespace qel::storage::testing
