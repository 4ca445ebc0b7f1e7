/*
 * Keeps the registered installations and the rule that at most one is the default. Inserting makes
 * a row the default when there is none, deleting elects a successor, and choosing another default
 * clears the old one first. Managed installations get a second row with their identity, written on
 * the caller's transaction so that both rows stand or fall together. The row reader and the
 * deletion are shared with the journal modules.
 */
#include "qel/storage/installations.hpp"

#include "installation_rows.hpp"

namespace qel::storage::detail {

InstallationRecord read_installation(const Row& row) {
  return {row.int64(0), row.text(1), row.optional_text(2), row.boolean(3)};
}

// Runs two statements, so the caller must hold a transaction; otherwise a failure between them
// could leave rows without a default. An unknown id fails at the first statement and elects
// nothing.
Result<void> delete_installation(Connection& connection, std::int64_t id) {
  if (auto deleted = execute_one(connection, "DELETE FROM installations WHERE id = ?1", id);
      !deleted)
    return deleted;
  // With rows 2 (default), 5 and 7, deleting 2 makes 5 the default, while deleting 7 changes
  // nothing more. After the last row is deleted MIN is NULL and matches nothing, which
  // `execute_any` accepts.
  return execute_any(connection,
                     "UPDATE installations SET is_default = 1"
                     " WHERE id = (SELECT MIN(id) FROM installations)"
                     " AND NOT EXISTS (SELECT 1 FROM installations WHERE is_default = 1)");
}

}  // namespace qel::storage::detail

namespace qel::storage::installations {

using namespace detail;

namespace {

constexpr std::string_view kColumns = "id, binary_dir, sdk_root, is_default";

const std::string kList = "SELECT " + std::string(kColumns) + " FROM installations ORDER BY id";
const std::string kGet = "SELECT " + std::string(kColumns) + " FROM installations WHERE id = ?1";
// The first four columns keep the order `read_installation` expects; ownership follows as column
// 4.
const std::string kListOwned =
    "SELECT i.id, i.binary_dir, i.sdk_root, i.is_default,"
    " EXISTS (SELECT 1 FROM managed_installations m WHERE m.registry_id = i.id)"
    " FROM installations i ORDER BY i.id";
// The new row is the default exactly when no row is one now.
const std::string kInsert =
    "INSERT INTO installations (binary_dir, sdk_root, is_default)"
    " VALUES (?1, ?2, NOT EXISTS (SELECT 1 FROM installations WHERE is_default = 1))";
// Registering a known directory again keeps its id and default flag. A given SDK root replaces the
// stored one, and an absent one leaves it as it was. Updating on conflict, rather than doing
// nothing, also lets RETURNING deliver the existing row.
const std::string kRegister = kInsert +
                              " ON CONFLICT (binary_dir) DO UPDATE"
                              " SET sdk_root = COALESCE(excluded.sdk_root, installations.sdk_root)"
                              " RETURNING " +
                              std::string(kColumns);
// Without a conflict clause, a directory that is already registered is a unique-constraint error,
// so a managed installation cannot take over an existing row.
const std::string kInsertManaged = kInsert + " RETURNING " + std::string(kColumns);

}  // namespace

Result<std::vector<InstallationRecord>> list(const Store& store) {
  return with_connection(store,
                         [](Connection& c) { return fetch_all(c, kList, read_installation); });
}

Result<std::vector<std::pair<InstallationRecord, bool>>> list_with_ownership(const Store& store) {
  return with_connection(store, [](Connection& c) {
    return fetch_all(c, kListOwned, [](const Row& r) {
      return std::make_pair(read_installation(r), r.boolean(4));
    });
  });
}

Result<InstallationRecord> get(const Store& store, std::int64_t id) {
  return with_connection(store,
                         [&](Connection& c) { return fetch_one(c, kGet, read_installation, id); });
}

Result<InstallationRecord> register_installation(const Store& store, std::string_view binary_dir,
                                                 const std::optional<std::string>& sdk_root) {
  return with_connection(store, [&](Connection& c) {
    return fetch_one(c, kRegister, read_installation, binary_dir, sdk_root);
  });
}

Result<void> set_default_installation(const Store& store, std::int64_t id) {
  return in_transaction(store, [&](Transaction& tx) -> Result<void> {
    Connection& c = Access::connection(tx);
    // Cleared first: the partial unique index refuses two defaults at any moment.
    auto cleared = execute_any(c, "UPDATE installations SET is_default = 0 WHERE is_default = 1");
    if (!cleared) return cleared;
    // An unknown id fails only here, after the old default was cleared; the transaction is then
    // not committed, so the old default remains.
    return execute_one(c, "UPDATE installations SET is_default = 1 WHERE id = ?1", id);
  });
}

Result<void> unregister_installation(const Store& store, std::int64_t id) {
  return in_transaction(store, [&](Transaction& tx) -> Result<void> {
    return delete_installation(Access::connection(tx), id);
  });
}

// Nothing is committed here. When the second insert fails, the first is still pending in the
// transaction, so the caller must drop the transaction on error instead of committing it.
Result<InstallationRecord> insert_managed(Transaction& transaction, std::string_view binary_dir,
                                          std::string_view root_path,
                                          std::string_view installation_uuid,
                                          std::string_view release_id,
                                          std::string_view release_sha256) {
  // A committed transaction has already given its connection back, so this must come before the
  // connection is fetched.
  if (!Access::is_open(transaction)) return transaction_ended();
  Connection& c = Access::connection(transaction);
  // The root path serves as the SDK root here and is stored again as the managed root below.
  auto record = fetch_one(c, kInsertManaged, read_installation, binary_dir, root_path);
  if (!record) return record;
  auto marked =
      execute_any(c,
                  "INSERT INTO managed_installations"
                  " (registry_id, installation_uuid, release_id, release_sha256, root_path)"
                  " VALUES (?1, ?2, ?3, ?4, ?5)",
                  record->id, installation_uuid, release_id, release_sha256, root_path);
  if (!marked) return std::unexpected(marked.error());
  return record;
}

}  // namespace qel::storage::installations
