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
#include "qel/core/base/module_error.hpp"
#include "qel/core/project/error.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/storage/download_jobs.hpp"
#include "qel/storage/error.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/removal_jobs.hpp"
#include "qel/storage/store.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::maintenance {

// The alternatives, each of its kind: "managed installation has no completed
// authenticated journal: {id}", "maintenance identity mismatch: {}" (both without a
// cause), the wrapped errors with their text and their own source, and "verification
// worker failed: {}" with the worker failure as its source.
enum class MaintenanceErrorKind : std::uint8_t { NoJournal, Identity, Storage, Json, Install, Distribution, Project, Worker };

class MaintenanceError
    : public ModuleError<
          Of<MaintenanceErrorKind::NoJournal,
             OwnFailure<"managed installation has no completed authenticated journal: ",
                        errors::ErrorCode::Blocked>>,
          Of<MaintenanceErrorKind::Identity,
             OwnFailure<"maintenance identity mismatch: ", errors::ErrorCode::Blocked>>,
          Of<MaintenanceErrorKind::Storage, storage::StorageError>,
          Of<MaintenanceErrorKind::Json, base::JsonError>,
          Of<MaintenanceErrorKind::Install, install::InstallError>,
          Of<MaintenanceErrorKind::Distribution, distribution::DistributionError>,
          Of<MaintenanceErrorKind::Project, project::ProjectError>,
          Of<MaintenanceErrorKind::Worker, WorkerFailure<"verification worker failed: ">>> {
 public:
  using Kind = MaintenanceErrorKind;

  using ModuleError::ModuleError;
  static MaintenanceError no_journal(std::int64_t registry_id);
  static MaintenanceError identity(std::string text);
  // `text` is the worker failure's own text.
  static MaintenanceError worker(std::string text) { return MaintenanceError(TaskFailure{std::move(text)}); }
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

// Written with every key, absent values as null.
struct VerificationResult {
  std::int64_t registry_id = 0;
  std::string installation_uuid;
  std::string release_id;
  bool clean = false;
  std::optional<distribution::model::InstallationManifest> manifest;  // null when the inspection failed
  std::optional<distribution::recovery::IntegrityReport> report;      // null when the inspection failed
  std::optional<std::string> error;                                   // the inspection's failure
};

// Written {"registry_id","installed","channel","releases"}.
struct UpdateCandidates {
  std::int64_t registry_id = 0;
  distribution::model::BuildManifest installed;  // as the repository signs it today
  distribution::model::Channel channel = distribution::model::Channel::Stable;
  std::vector<distribution::model::CatalogEntry> releases;  // newer compatible, in matching order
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

// What a repair or an upgrade published: the new registration, and for an upgrade
// whether the new build's binary interface differs from the installed one's.
struct Replacement {
  install::InstalledRelease installed;
  std::optional<bool> abi_changed;  // none for a repair
};

// Repair and upgrade publish a fresh verified copy beside the registration, which
// stays as it is (tree, row, project pins), by the engine installation road
// (engine_installation.hpp). Nothing but the archive cache is written before
// `install::install_verified`; the intent is read again just before it, since no
// lock is held while the archives are fetched, and any change refuses the
// installation. `progress` receives every report of every archive of the plan.

// The installed release again: the exact journaled release target and components.
Result<Replacement> repair_managed(const Application& app, const distribution::TrustedProvider& provider,
                                   distribution::model::Channel channel, std::int64_t registry_id,
                                   std::uint64_t budget, const distribution::PlanProgressCallback& progress);
// The catalog release `release_id`, whose manifest digest must be `expected_sha256`
// exactly and which must be an update (`is_update`) keeping the selected entry points.
Result<Replacement> upgrade_managed(const Application& app, const distribution::TrustedProvider& provider,
                                    distribution::model::Channel channel, std::int64_t registry_id,
                                    std::string_view release_id, std::string_view expected_sha256,
                                    std::uint64_t budget, const distribution::PlanProgressCallback& progress);

// The job lists of the maintenance snapshot, each read in one query: the 1000 newest
// download jobs (newest first, then by id descending) and every removal job (newest
// first, then by id ascending).
Result<std::vector<storage::DownloadJob>> listed_downloads(const Application& app);
Result<std::vector<storage::RemovalJob>> listed_removals(const Application& app);

// Moves the pins of `projects` (1 to 1024 distinct ids) from `source` to a managed
// `destination` that verifies clean now and provides the Editor, when every project
// is pinned to the source, unchanged on disk and compatible with the destination's
// version; one transaction moves all or none. Answers how many moved.
Result<std::size_t> migrate_project_pins(const Application& app, std::int64_t source, std::int64_t destination,
                                         std::span<const std::string> projects);

}  // namespace qel::core::maintenance

namespace qel::base::record {

template <>
struct Fields<core::maintenance::VerificationResult> {
  using R = core::maintenance::VerificationResult;
  static constexpr std::string_view name = "VerificationResult";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("registry_id", &R::registry_id), required("installation_uuid", &R::installation_uuid),
                 required("release_id", &R::release_id),   required("clean", &R::clean),
                 nullable("manifest", &R::manifest),       nullable("report", &R::report),
                 nullable("error", &R::error)};
};

template <>
struct Fields<core::maintenance::UpdateCandidates> {
  using R = core::maintenance::UpdateCandidates;
  static constexpr std::string_view name = "UpdateCandidates";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("registry_id", &R::registry_id), required("installed", &R::installed),
                                            required("channel", &R::channel), required("releases", &R::releases)};
};

}  // namespace qel::base::record
