// Pieces shared by the journal modules: the registration of a managed installation
// under a journal's control and the row reader of installation jobs. Built on the
// installations module (installation_rows.hpp), which does not refer back to it.
#pragma once

#include "qel/storage/installation_jobs.hpp"
#include "installation_rows.hpp"
#include "qel/storage/installations.hpp"
#include "query.hpp"

namespace qel::storage::detail {

// The SQL expression of an installation job's release digest: the "sha256" key of its
// `target_json`, or NULL when the text is not JSON, so that a damaged row matches
// nothing rather than failing every statement that reads it.
#define QEL_JOB_DIGEST(job)                                           \
  "(CASE WHEN json_valid(" job ".target_json) THEN json_extract(" job \
  ".target_json, '$.sha256') END)"

// A managed installation to register: its tree, its UUID and its release.
struct ManagedInstallation {
  std::string_view binary_dir;
  std::string_view root_path;
  std::string_view uuid;
  std::string_view release_id;
  std::string_view release_sha256;
};

// One transaction that registers a managed installation under a journal's control:
// `guard(connection)` moves the journal on (and refuses a stale caller), then the
// managed insertion, then `link(connection, new registry id)`; any failure rolls all
// three back.
template <class Guard, class Link>
Result<InstallationRecord> register_journaled(const Store& store,
                                              const ManagedInstallation& managed, Guard guard,
                                              Link link) {
  return in_transaction(store, [&](Transaction& tx) -> Result<InstallationRecord> {
    Connection& c = Access::connection(tx);
    if (auto guarded = guard(c); !guarded) return std::unexpected(guarded.error());
    auto record =
        installations::insert_managed(tx, managed.binary_dir, managed.root_path, managed.uuid,
                                      managed.release_id, managed.release_sha256);
    if (!record) return record;
    if (auto linked = link(c, record->id); !linked) return std::unexpected(linked.error());
    return record;
  });
}

inline constexpr std::string_view kInstallationJobColumns =
    "j.id, j.release_id, j.target_json, j.components_json, j.state, j.registry_id, j.created_at, "
    "j.updated_at";
InstallationJob read_installation_job(const Row& row);

}  // namespace qel::storage::detail
