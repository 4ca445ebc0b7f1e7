// The journal of uninstalls of managed installations: from the unregistration through
// quarantine to a restore or a purge. States:
//   (none) or restored -> pending -> quarantined -> restoring -> restored
//                                          quarantined -> purging -> purged (final)
// Each arrow is one function below and each statement repeats the state (and the
// identity) it expects, so a stale caller fails with the row-not-found error rather
// than overwriting a newer state.
//
// While a purge runs, the job holds the purge map: the JSON object of the paths of the
// quarantined tree (relative to its root) mapped to true for a directory and false for
// a regular file; the removal workflow writes and reads it, this module keeps the text.
// Functions follow the store's contract (store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/record.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/store.hpp"

namespace qel::storage {

enum class RemovalState : std::uint8_t { Pending, Quarantined, Restoring, Restored, Purging, Purged };

struct RemovalJob {
  std::string id;                // the installation UUID of the removed managed installation
  std::int64_t registry_id = 0;  // the registry id it had; outlives the installation row
  std::string root_path;
  std::string release_id;
  RemovalState state = RemovalState::Pending;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const RemovalJob&) const = default;
};

}  // namespace qel::storage

namespace qel::storage::removal_jobs {

// One transaction: journals the removal of the managed installation that matches the
// registry id, UUID and root (its registration, its completed installation job with the
// same release and digest, and no project pinned to it), then unregisters it and elects
// a new default when needed. An existing job for the UUID is reused only when it is
// "restored". Anything else is the row-not-found error and changes nothing.
Result<RemovalJob> begin_removal(const Store& store, std::int64_t registry_id,
                                 std::string_view installation_uuid, std::string_view root_path);
// pending -> quarantined.
Result<void> mark_quarantined(const Store& store, std::string_view removal_id);
// `expected_state` -> `new_state` on the job with the id.
Result<void> transition_removal(const Store& store, std::string_view removal_id,
                                RemovalState expected_state, RemovalState new_state);
// quarantined -> purging, storing the purge map's JSON text.
Result<void> begin_purge(const Store& store, std::string_view removal_id,
                         std::string_view purge_paths_json);
// The purge map's JSON text of a purging job.
Result<std::string> purge_paths(const Store& store, std::string_view removal_id);
// One transaction: restoring -> restored for the job with this id, release and root,
// registration of the installation again (a new registry id) and relinking of its
// detached, completed installation job with the same digest.
Result<InstallationRecord> complete_restoration(const Store& store, std::string_view removal_id,
                                                std::string_view release_id,
                                                std::string_view root_path,
                                                std::string_view release_sha256,
                                                std::string_view binary_dir);
// The completed installation job without registry id that belongs to the removal job
// with this id (same id and release), if there is one.
Result<std::optional<InstallationJob>> detached_installation_intent(const Store& store,
                                                                    std::string_view removal_id);
// Every job, newest first, equal times by ascending id.
Result<std::vector<RemovalJob>> list(const Store& store);

}  // namespace qel::storage::removal_jobs

// A job state is stored, compared and written as its text.
template <>
struct qel::base::record::Spellings<qel::storage::RemovalState> {
  static constexpr std::array<std::string_view, 6> values{"pending", "quarantined", "restoring", "restored", "purging", "purged"};
};
