// The journal of managed installations: a job is written before the archives are
// staged and published and completed, in one transaction with the registration of
// the installation, once the tree is in place; a job whose tree was never published
// is interrupted. States: pending -> completed | interrupted.
//
// `target_json` is the JSON of the release manifest's signed target and
// `components_json` the JSON array of the chosen component identifiers; this module
// writes the array and otherwise keeps both as text. Statements that compare a job
// with a managed installation compare the "sha256" key of its `target_json`.
// Functions follow the store's contract (store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/record.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/store.hpp"

namespace qel::storage {

enum class InstallationState : std::uint8_t { Pending, Completed, Interrupted };

struct InstallationJob {
  std::string id;  // the installation UUID
  std::string release_id;
  std::string target_json;
  std::string components_json;
  InstallationState state = InstallationState::Pending;
  std::optional<std::int64_t> registry_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const InstallationJob&) const = default;
};

}  // namespace qel::storage

namespace qel::storage::installation_jobs {

// Writes a pending job; an id already journaled is SQLite's unique-constraint error.
Result<void> begin_installation(const Store& store, std::string_view installation_uuid,
                                std::string_view release_id, std::string_view target_json,
                                std::span<const std::string> components);
// One transaction: the pending job with this id and release is completed and the
// installation registered as managed. A job in another state or of another release
// is the row-not-found error, and nothing is registered.
Result<InstallationRecord> complete_installation(
    const Store& store, std::string_view installation_uuid, std::string_view release_id,
    std::string_view release_sha256, std::string_view binary_dir, std::string_view root_path);
// Marks a pending job interrupted; any other job is left as it is, without error.
Result<void> interrupt_installation(const Store& store, std::string_view installation_uuid);
// Every job, newest first, equal times by ascending id.
Result<std::vector<InstallationJob>> list(const Store& store);
// The completed job that registered the managed installation `registry_id` (same
// UUID, registry id, release and release digest), if there is one.
Result<std::optional<InstallationJob>> managed_installation_job(const Store& store,
                                                                std::int64_t registry_id);

}  // namespace qel::storage::installation_jobs

// A job state is stored, compared and written as its text.
template <>
struct qel::base::record::Spellings<qel::storage::InstallationState> {
  static constexpr std::array<std::string_view, 3> values{"pending", "completed", "interrupted"};
};
