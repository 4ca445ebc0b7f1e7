// Managed installations as maintenance sees them: which signed release, which
// components and which tree a registration owns (`Intent`, read from the completed
// installation journal row that registered it), the integrity verification of that
// tree, the repository's baseline for it and the newer compatible releases.
//
// The application's methods (`maintenance_intent`, `verify_managed`,
// `update_baseline`, `updates`) are declared with `Application`; this header has the
// error, the records and the pure checks. Only `verify_managed` takes the
// installation transaction lock; callers that act on an intent read it again and
// compare it before they change anything.
//
// Plain values and pure functions; any thread may use them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qel/core/app/install.hpp"
#include "qel/core/project/error.hpp"
#include "qel/distribution/base/error.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/storage/error.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/store.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::maintenance {

class MaintenanceError {
 public:
  enum class Kind : std::uint8_t { NoJournal, Identity, Storage, Json, Install, Distribution, Project, Worker };

  static MaintenanceError no_journal(std::int64_t registry_id);
  static MaintenanceError identity(std::string text);
  static MaintenanceError storage(storage::StorageError error);
  static MaintenanceError json(distribution::JsonError error);
  static MaintenanceError install(install::InstallError error);
  static MaintenanceError distribution(distribution::DistributionError error);
  static MaintenanceError project(project::ProjectError error);
  // `text` is the worker failure's own text.
  static MaintenanceError worker(std::string text);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const storage::StorageError* storage_error() const { return std::get_if<storage::StorageError>(&value_); }
  const distribution::JsonError* json_error() const { return std::get_if<distribution::JsonError>(&value_); }
  const install::InstallError* install_error() const { return std::get_if<install::InstallError>(&value_); }
  const distribution::DistributionError* distribution_error() const {
    return std::get_if<distribution::DistributionError>(&value_);
  }
  const project::ProjectError* project_error() const { return std::get_if<project::ProjectError>(&value_); }

  // "managed installation has no completed authenticated journal: {id}",
  // "maintenance identity mismatch: {}", the wrapped error's text, or
  // "verification worker failed: {}".
  std::string display() const;
  // Nothing for `NoJournal` and `Identity`, the worker failure for `Worker`, the
  // wrapped error's own source otherwise.
  std::optional<std::string> source() const;

 private:
  struct NoJournal {
    std::int64_t registry_id;
  };
  struct Identity {
    std::string text;
  };
  struct Worker {
    std::string text;
  };
  using Value = std::variant<NoJournal, Identity, storage::StorageError, distribution::JsonError,
                             install::InstallError, distribution::DistributionError, project::ProjectError, Worker>;
  explicit MaintenanceError(Value value) : value_(std::move(value)) {}

  Value value_;
};

template <class T>
using Result = std::expected<T, MaintenanceError>;

// What a managed registration owns.
struct Intent {
  std::int64_t registry_id = 0;
  storage::InstallationRecord registration;
  storage::InstallationJob job;  // the completed journal row that registered it
  distribution::model::Uuid uuid{};
  distribution::model::Target target;   // of the signed release manifest
  std::vector<std::string> components;  // in the order journaled
  bool operator==(const Intent&) const = default;
};

struct VerificationResult {
  std::int64_t registry_id = 0;
  std::string installation_uuid;
  std::string release_id;
  bool clean = false;
  std::optional<distribution::model::InstallationManifest> manifest;  // null when the inspection failed
  std::optional<distribution::recovery::IntegrityReport> report;      // null when the inspection failed
  std::optional<std::string> error;                                   // the inspection's failure

  // {"registry_id","installation_uuid","release_id","clean","manifest","report",
  // "error"}, compact.
  std::string to_json() const;
};

struct UpdateCandidates {
  std::int64_t registry_id = 0;
  distribution::model::BuildManifest installed;  // as the repository signs it today
  distribution::model::Channel channel = distribution::model::Channel::Stable;
  std::vector<distribution::model::CatalogEntry> releases;  // newer compatible, in matching order

  // {"registry_id","installed","channel","releases"}, compact.
  std::string to_json() const;
};

// The intent of `registry_id` from the store: its completed, digest-matching journal
// row, its registration, the canonical UUID and the journaled target and components.
Result<Intent> read_intent(const storage::Store& store, std::int64_t registry_id);

// Whether `entry` is a newer compatible release of `installed`: both versions read
// by `project::version`, the same platform, architecture, configuration and major
// number, and a strictly greater (minor, patch).
bool is_update(const distribution::model::BuildManifest& installed, const distribution::model::CatalogEntry& entry);

// Every entry point of the installed build whose component was installed must exist,
// by name, in the new build with its component among the new components; else
// `Identity` "upgrade does not preserve selected entry point: {name}" (name order).
Result<void> check_entry_points(const distribution::model::BuildManifest& installed,
                                const distribution::model::BuildManifest& replacement,
                                std::span<const std::string> installed_components,
                                std::span<const std::string> new_components);

// ---- The workflows, over the application's store, paths and blocking pool; each
// blocks (see install.hpp for waiting from a pool task).

// The intent of a managed registration, read without the lock.
Result<Intent> maintenance_intent(const Application& app, std::int64_t registry_id);
// Inspects the registration's tree under the lock. A failed inspection is a result
// that is not clean, not an error.
Result<VerificationResult> verify_managed(const Application& app, std::int64_t registry_id);
// The installed release as the repository signs it today, which must be the exact
// journaled release manifest.
Result<distribution::VerifiedRelease> update_baseline(const distribution::TrustedProvider& provider,
                                                      distribution::model::Channel channel, const Intent& intent);
// The channel's newer compatible releases of a managed registration.
Result<UpdateCandidates> updates(const Application& app, const distribution::TrustedProvider& provider,
                                 distribution::model::Channel channel, std::int64_t registry_id);

}  // namespace qel::core::maintenance
