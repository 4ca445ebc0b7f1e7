// Application: the one core object of a run, and its diagnostics.
//
// Opened once at start-up, after the paths are prepared and logging has started,
// and then shared by every command until the process ends; it is never replaced and
// never closed explicitly. It owns the application paths, the database store, the
// engine manager and the project manager, and a blocking pool of a fixed size on which callers run the methods
// here, all of which block on the database or the disk. It holds no lock of its own:
// the store's pool arbitrates the database, cross-process exclusions are the file
// locks the workflows take, and every method may be called from several threads at
// once.
//
// The trusted repository provider, the archive cache and the package store are not
// part of it: operations open them per call under `paths().data` and `paths().cache`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/core/app/blocking_pool.hpp"
#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/app/package_preparation.hpp"
#include "qel/core/app/project_dependencies.hpp"
#include "qel/core/app/removal.hpp"
#include "qel/core/app/support.hpp"
#include "qel/core/base/download_jobs.hpp"
#include "qel/core/base/paths.hpp"
#include "qel/core/base/repository_preferences.hpp"
#include "qel/core/project/error.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/distribution/base/json/writer.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/storage/settings.hpp"
#include "qel/storage/removal_jobs.hpp"
#include "qel/storage/store.hpp"

#include "qel/core/app/content_packages.hpp"
#include "qel/core/app/dependency_changes.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core::engine {
class EngineManager;
}
namespace qel::core::project {
class ProjectManager;
}

namespace qel::core {

inline constexpr std::string_view product_version = "0.1.0";

// The fixed facts about this installation of the system.
struct Diagnostics {
  std::string version;
  std::string platform;
  std::string architecture;
  bool database_ready = false;
  AppPaths paths;

  // {"version","platform","architecture","database_ready","paths"}, compact; fails
  // only for a path that is not valid UTF-8.
  std::expected<void, distribution::JsonError> write_json(distribution::json::Writer& writer) const;
  std::expected<std::string, distribution::JsonError> to_json() const;
  bool operator==(const Diagnostics&) const = default;
};

// The first state of the interface.
struct StartupSnapshot {
  storage::Settings settings;
  Diagnostics diagnostics;

  // {"settings":{"theme"},"diagnostics":{...}}, compact.
  std::expected<std::string, distribution::JsonError> to_json() const;
  bool operator==(const StartupSnapshot&) const = default;
};

class Application {
 public:
  // The threads of the blocking pool.
  static constexpr std::size_t blocking_threads = 8;

  // Opens (creating and migrating) the database at `paths.database`, logs
  // "application storage initialized" and makes the managers. A store failure is
  // `AppError::Storage` and nothing else is made.
  static std::expected<Application, AppError> open(AppPaths paths);

  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  const AppPaths& paths() const { return paths_; }
  const storage::Store& store() const { return store_; }
  BlockingPool& blocking() const { return *pool_; }
  // The managers.
  engine::EngineManager* engines() const { return engines_.get(); }
  project::ProjectManager* projects() const { return projects_.get(); }

  // Reads the settings row as a readiness probe, then `diagnostics_snapshot`.
  std::expected<Diagnostics, AppError> diagnostics() const;
  // Version "0.1.0", platform "linux", architecture "x86_64", database_ready true.
  Diagnostics diagnostics_snapshot() const;
  // The settings and the diagnostics; logs "initial desktop state loaded".
  std::expected<StartupSnapshot, AppError> startup_snapshot() const;
  // Stores the theme and logs "theme updated"; a missing settings row is the store's
  // row-not-found error and the theme stays as it was.
  std::expected<storage::Settings, AppError> set_theme(storage::Theme theme) const;

  // "distribution-trust" in the data directory, where every trust state lives.
  std::filesystem::path trust_base() const { return paths_.data / "distribution-trust"; }

  // Repository selection. Nothing is cached: every call reads the root file, the
  // saved preferences and the signed metadata again, and the returned provider keeps
  // its root's trust state locked until the caller drops it (one open provider per
  // root across all processes: a second fails with "trusted provider state is in
  // use"). No failure changes the saved preferences.

  // Opens a local or HTTPS repository with the trusted root file; an opening failure
  // is `PluginEnvironment` wrapping the distribution error.
  project::Result<distribution::TrustedProvider> open_repository(
      const repository_preferences::RepositorySource& source, const std::filesystem::path& trusted_root) const;
  // The saved repository, or nothing when none is saved. A database failure is
  // `Storage`; a stored text that does not read back `PluginEnvironment` wrapping the
  // JSON error ("distribution JSON: ...").
  project::Result<std::optional<repository_preferences::SavedRepository>> repository_preferences() const;
  // The saved repository, opened, with its channel. Nothing saved is `Invalid`
  // "Configure a trusted distribution repository in Settings."; a root whose
  // identity is no longer the saved one (the file was replaced) is `Invalid` "The
  // provisioned trust root changed. Review the publisher and save the repository
  // again.", reported after the provider and its lock are gone.
  project::Result<std::pair<distribution::TrustedProvider, distribution::model::Channel>> configured_repository()
      const;

  // ---- Content packages and project creation (content_packages.cpp, project_creation.cpp)
  // Installs the signed sample or template `kind`/`id`/`version` of `provider` into the
  // package store under its shared operation lease; a package already installed from
  // this provider's trust root is not downloaded again. Blocking.
  project::Result<content_packages::InstalledContent> install_content(
      const distribution::TrustedProvider& provider, distribution::content::ContentKind kind,
      std::string_view id, std::string_view version) const;

  using CreationDone = std::move_only_function<void(project::Result<storage::ProjectRecord>)>;
  // Creates a project at `destination` from the installed content package `digest`
  // with the archive tool of installation `installation`, resolving and restoring the
  // package project's plugins from `provider` when it declares any, and registers it.
  // Returns at once: the work runs on the blocking pool, the archive tool as a child
  // process that no thread waits for, and `done` is called once with the registered
  // row or the first failure (on a pool thread, or on this thread when the pool is
  // gone). The application must outlive the creations it started.
  void create_from_content(std::string digest, std::int64_t installation, std::filesystem::path destination,
                           std::optional<distribution::TrustedProvider> provider, CreationDone done) const;
  // ---- end of content packages and project creation

  // ---- Dependency changes (dependency_changes.cpp) ----------------------------------
  // Previews (no `approval`) or applies one change of the direct plugin requirements
  // of the project whose `manifest` the caller read and identity-checked, for the
  // build in `binary_dir`, resolved from `provider`. The project lease is held for the
  // whole call (one held elsewhere fails at once), and an apply also holds the package
  // store's shared operation lease from the restore on. An apply runs only when
  // `approval` equals the digest it recomputes, restores the new lock into the store,
  // writes its managed environment index and points the manifest at a new
  // requirements document and lock; the previous documents stay as they were. Every
  // failure leaves the project's files as they were. Blocking: downloads and file
  // work run on the calling thread.
  project::Result<project_dependencies::DependencyPlan> apply_dependency_change(
      const project::ProjectManifest& manifest, const std::filesystem::path& binary_dir,
      const project_dependencies::DependencyChange& change, const distribution::TrustedProvider& provider,
      std::optional<std::string_view> approval) const;
  // ---- end of dependency changes

  // ---- Project package preparation and dependency readiness
  // (package_preparation.cpp, project_dependencies.cpp). Each blocks its caller while
  // its file work runs on `blocking()`; call them from a thread outside the pool.

  // Makes the registered project `project_id` ready to launch with installation
  // `installation`: the lock is resolved anew against `provider` ("resolve",
  // "update") or kept ("restore", "repair"), its packages for the build are made
  // present and verified in the package store, then the managed environment index is
  // written and the lock too when its bytes changed. Without a provider (null) only
  // packages already in the store can be used. Holds the project lease, then the
  // store's shared operation lease, to its end.
  project::Result<project_plugins::ProjectPluginEnvironment> project_packages(
      std::string_view project_id, std::int64_t installation, package_preparation::PackageOperation operation,
      const distribution::TrustedProvider* provider) const;
  // Whether the project is ready for `installation` (none: the project's pinned
  // installation, else one chosen from the registered ones). Only reads.
  project::Result<project_dependencies::ProjectDependencies> project_dependencies(
      std::string_view project_id, std::optional<std::int64_t> installation) const;
  // ---- end of project package preparation and dependency readiness

  // ---- Removal of managed installations and support reports ----------------------
  // Each blocks its caller and runs its file work on `blocking()` while the caller
  // waits. The removal workflows hold the installation transaction lock across those
  // waits, so, like the installation methods, at most one of them waits at a time and
  // a pool task may call them; the support report holds no such lock: call it from a
  // thread outside the pool.

  // The support report: schema, version, platform, and the archive cache and registry
  // sections, each "unavailable" with its classified error when it cannot be read.
  support::SupportReport support_report() const;
  // A fresh report, written into `directory` as a new file.
  std::expected<support::SupportExport, support::SupportError> export_support_report(
      const std::filesystem::path& directory) const;

  // Every removal workflow takes the installation transaction lock (`Install` when it
  // is held), then the exclusive engine lease of the installation (`Io`, would-block
  // while an engine started by this system runs), holds both to its end and releases
  // them on every path. Refusals are `Blocked` and leave tree and journal as they were.

  // Refuses a tree that another registration or a project still refers to: another
  // installation whose binary directory or root is related to `path`, a project pinned
  // to `registry_id` or whose manifest lies inside `path`.
  std::expected<void, removal::RemovalError> protect_references(std::int64_t registry_id,
                                                                const std::filesystem::path& path) const;
  // Journals the removal, drops the registration and moves the tree to quarantine.
  std::expected<void, removal::RemovalError> uninstall_managed(std::int64_t registry_id) const;
  // Moves the tree of a pending removal to quarantine (or finds it there) and marks
  // the row quarantined; the locks are released at the end.
  std::expected<storage::RemovalJob, removal::RemovalError> finish_removal(storage::RemovalJob row,
                                                                           const removal::RemovalPaths& paths,
                                                                           removal::Locks locks) const;
  // Carries on a pending removal that stopped before its row was marked quarantined.
  std::expected<void, removal::RemovalError> recover_removal(std::string_view id) const;
  // Verifies the quarantined tree, moves it back and registers it again (a new id).
  std::expected<void, removal::RemovalError> restore_removed(std::string_view id) const;
  // Verifies and journals the quarantined tree, then deletes exactly what the journal
  // lists; a later entry blocks the deletion.
  std::expected<void, removal::RemovalError> purge_removed(std::string_view id) const;
  // ---- End of removal and support reports ------------------------------------------

  // Opens the repository of a download job's request: an HTTPS base URL when
  // `https`, else a local directory, with its trusted root. The errors of the
  // opening are returned unchanged; the caller compares root identities.
  distribution::Result<distribution::TrustedProvider> download_provider(
      const download_jobs::DownloadRequest& request) const;

  // ---- Installation publication journal and managed-installation maintenance ----
  // (install.hpp, maintenance.hpp). Each blocks: the file work runs on the blocking
  // pool while the caller waits. A caller that is itself a pool task holds one pool
  // thread meanwhile; the installation transaction lock lets only one such wait exist
  // at a time, so the pool always has a thread for the work.

  // Journals, publishes and registers one verified release under the installation
  // transaction lock: a pending row, the tree renamed into "engines/<uuid>", then the
  // registration and the completed row in one transaction. `archives` are the plan's
  // verified cached archives, kept (with their cache leases) by the caller; `budget`
  // caps the installed bytes. Once the row is written every failure leaves it pending.
  install::Result<install::InstalledRelease> install_verified(const distribution::VerifiedRelease& release,
                                                              std::span<const std::string> selection,
                                                              std::span<const distribution::CachedArchive> archives,
                                                              std::uint64_t budget) const;
  // Registers a published tree and completes its pending journal row in one
  // transaction; any store failure is `Registration` and changes nothing.
  install::Result<storage::InstallationRecord> complete_published(
      const distribution::installation::PublishedInstallation& published) const;
  // Settles every pending journal row, newest first, under the lock: one result per
  // pending row, in that order.
  install::Result<std::vector<install::RecoveryResult>> recover_installations() const;

  // The intent of a managed registration, read without the lock.
  maintenance::Result<maintenance::Intent> maintenance_intent(std::int64_t registry_id) const;
  // Inspects the registration's tree under the lock. A failed inspection is a result
  // that is not clean, not an error.
  maintenance::Result<maintenance::VerificationResult> verify_managed(std::int64_t registry_id) const;
  // The installed release as the repository signs it today, which must be the exact
  // journaled release manifest.
  maintenance::Result<distribution::VerifiedRelease> update_baseline(const distribution::TrustedProvider& provider,
                                                                     distribution::model::Channel channel,
                                                                     const maintenance::Intent& intent) const;
  // The channel's newer compatible releases of a managed registration.
  maintenance::Result<maintenance::UpdateCandidates> updates(const distribution::TrustedProvider& provider,
                                                             distribution::model::Channel channel,
                                                             std::int64_t registry_id) const;
  // ---- end of installation journal and maintenance ----

 private:
  Application(AppPaths paths, storage::Store store);

  AppPaths paths_;
  storage::Store store_;
  std::shared_ptr<engine::EngineManager> engines_;
  std::shared_ptr<project::ProjectManager> projects_;
  std::unique_ptr<BlockingPool> pool_;
};

}  // namespace qel::core
