// Pieces shared by the query modules: row readers of the records that several
// modules return, and the default election after a deletion of installations.
#pragma once

#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "query.hpp"

namespace qel::storage::detail {

// Reads the columns id, binary_dir, sdk_root, is_default.
InstallationRecord read_installation(const Row& row);
// Makes the lowest id the default when no row is the default.
Result<void> elect_default(Connection& connection);

// The SQL expression of an installation job's release digest: the "sha256" key of its
// `target_json`, or NULL when the text is not JSON, so that a damaged row matches
// nothing rather than failing every statement that reads it.
#define QEL_JOB_DIGEST(job) \
  "(CASE WHEN json_valid(" job ".target_json) THEN json_extract(" job ".target_json, '$.sha256') END)"

inline constexpr std::string_view kInstallationJobColumns =
    "j.id, j.release_id, j.target_json, j.components_json, j.state, j.registry_id, j.created_at, j.updated_at";
InstallationJob read_installation_job(const Row& row);

}  // namespace qel::storage::detail
