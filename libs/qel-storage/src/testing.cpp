/*
 * Collects the SQL text of each migration, in the order in which detail::migrations() yields them.
 */
#include "qel/storage/testing.hpp"

#include "migrations.hpp"

namespace qel::storage::testing {

std::vector<std::string_view> migration_scripts() {
  std::vector<std::string_view> scripts;
  for (const auto& migration : detail::migrations()) scripts.push_back(migration.sql);
  return scripts;
}

}  // namespace qel::storage::testing
