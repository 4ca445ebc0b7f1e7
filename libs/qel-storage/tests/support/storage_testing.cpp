/*
 * Forwards test calls to the storage library's internal `detail` functions, so tests can tune how
 * a store opens and look at its pool, connections and migration scripts.
 */
#include "storage_testing.hpp"

#include "migrations.hpp"
#include "query.hpp"
#include "store_open.hpp"

namespace qel::storage::testing {

Result<Store> open(const std::filesystem::path& path, const OpenOptions& options) {
  return detail::open_store(path, options.target_version, options.acquire_timeout, options.busy_timeout);
}

std::size_t waiting(const Store& store) { return detail::Access::pool(store).waiting(); }

Result<std::string> connection_setting(const Store& store, std::string_view pragma) {
  return detail::with_connection(store, [&](detail::Connection& connection) -> Result<std::string> {
    auto statement = connection.prepare("PRAGMA " + std::string(pragma));
    if (!statement) return std::unexpected(StorageError(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(StorageError(row.error()));
    if (!*row) return std::string();
    return std::string(statement->row().text(0));
  });
}

std::vector<std::string_view> migration_scripts() {
  std::vector<std::string_view> scripts;
  // Only views are collected, so the SQL text must outlive the returned vector.
  for (const auto& migration : detail::migrations()) scripts.push_back(migration.sql);
  return scripts;
}

}  // namespace qel::storage::testing
