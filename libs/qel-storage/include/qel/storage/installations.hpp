// The registry of engine builds (`installations`) and the marks of the ones the
// launcher installed itself (`managed_installations`).
//
// The default rule: an inserted row becomes the default exactly when no row is the
// default at that moment; after a deletion, the row with the lowest id becomes the
// default when none is left. A partial unique index refuses a second default whatever
// the interleaving of callers. Functions follow the store's contract (store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/storage/store.hpp"

namespace qel::storage {

struct InstallationRecord {
  std::int64_t id = 0;  // never reused
  std::string binary_dir;
  std::optional<std::string> sdk_root;  // for a managed installation, its root
  bool is_default = false;
  bool operator==(const InstallationRecord&) const = default;
};

}  // namespace qel::storage

namespace qel::storage::installations {

// Every row, by ascending id.
Result<std::vector<InstallationRecord>> list(const Store& store);
// Every row by ascending id, each with true when it is a managed installation.
Result<std::vector<std::pair<InstallationRecord, bool>>> list_with_ownership(const Store& store);
// The row with `id`; a missing row is the row-not-found error.
Result<InstallationRecord> get(const Store& store, std::int64_t id);
// Inserts the build, or for a binary directory already registered replaces only its
// source root, and only when one is given. Returns the row as stored.
Result<InstallationRecord> register_installation(const Store& store, std::string_view binary_dir,
                                                 const std::optional<std::string>& sdk_root);
// Makes `id` the one default; an unknown id changes nothing.
Result<void> set_default_installation(const Store& store, std::int64_t id);
// Deletes the row (its managed mark goes with it; pins and job links become NULL) and
// elects a new default when needed; an unknown id changes nothing.
Result<void> unregister_installation(const Store& store, std::int64_t id);

// On the caller's transaction: registers a managed installation (no upsert: a binary
// directory, root or UUID already registered is SQLite's unique-constraint error).
// Committing is the caller's.
Result<InstallationRecord> insert_managed(Transaction& transaction, std::string_view binary_dir,
                                          std::string_view root_path,
                                          std::string_view installation_uuid,
                                          std::string_view release_id,
                                          std::string_view release_sha256);

}  // namespace qel::storage::installations
