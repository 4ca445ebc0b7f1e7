// Application: the one core object of a run, the resources every workflow works
// over, and its diagnostics.
//
// Opened once at start-up, after the paths are prepared and logging has started,
// and then shared by every command until the process ends; it is never replaced and
// never closed explicitly. It owns the application paths, the database store, the
// engine manager and the project manager, and a blocking pool of a fixed size on
// which the workflows run their work that blocks on the database or the disk. It
// holds no lock of its own: the store's pool arbitrates the database, cross-process
// exclusions are the file locks the workflows take, and it may be used from several
// threads at once.
//
// The workflows are not part of it: each workflow's header declares its operations
// over an application (install.hpp, engine_installation.hpp, maintenance.hpp,
// removal.hpp, support.hpp, content_packages.hpp, project_creation.hpp,
// dependency_changes.hpp, package_preparation.hpp, project_dependencies.hpp). The trusted repository
// provider, the archive cache and the package store are not part of it either:
// operations open them per call under `paths().data` and `paths().cache`.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/core/base/blocking_pool.hpp"
#include "qel/core/records/download_jobs.hpp"
#include "qel/core/base/app_error.hpp"
#include "qel/core/base/paths.hpp"
#include "qel/core/records/repository_preferences.hpp"
#include "qel/core/project/error.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/storage/json.hpp"
#include "qel/storage/settings.hpp"
#include "qel/storage/store.hpp"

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
  std::expected<std::string, base::JsonError> to_json() const;
  bool operator==(const Diagnostics&) const = default;
};

// The first state of the interface.
struct StartupSnapshot {
  storage::Settings settings;
  Diagnostics diagnostics;

  // {"settings":{"theme"},"diagnostics":{...}}, compact.
  std::expected<std::string, base::JsonError> to_json() const;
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
  // Independent items of one operation, run on the blocking pool (`BlockingPool::spread`).
  base::Spread spread() const {
    return [pool = pool_.get()](std::size_t count, const std::function<void(std::size_t)>& item) {
      pool->spread(count, item);
    };
  }
  // The managers.
  engine::EngineManager* engines() const { return engines_.get(); }
  project::ProjectManager* projects() const { return projects_.get(); }
  // The managers' shared handles, for work that outlives the call that started it.
  const std::shared_ptr<engine::EngineManager>& engine_manager() const { return engines_; }
  const std::shared_ptr<project::ProjectManager>& project_manager() const { return projects_; }

  // The settings row; its absence is the store's row-not-found error.
  std::expected<storage::Settings, AppError> settings() const;
  // Reads the settings row as a readiness probe, then `diagnostics_snapshot`.
  std::expected<Diagnostics, AppError> diagnostics() const;
  // The archive cache directory ("distribution-archives" in the cache directory) as
  // the workflows that open the cache take it: the paths of `diagnostics` behind its
  // readiness probe, so that a database failing the probe fails them before the cache
  // is touched.
  std::expected<std::filesystem::path, storage::StorageError> archive_cache_directory() const;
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
  // is `PluginEnvironment` wrapping the distribution error. `cancel` stops the
  // metadata refresh wherever it waits, as the opening's cancelled transfer.
  project::Result<distribution::TrustedProvider> open_repository(
      const repository_preferences::RepositorySource& source, const std::filesystem::path& trusted_root,
      const distribution::tuf::CancelToken& cancel = distribution::tuf::CancelToken()) const;
  // The saved repository, or nothing when none is saved. A database failure is
  // `Storage`; a stored text that does not read back `PluginEnvironment` wrapping the
  // JSON error ("distribution JSON: ...").
  project::Result<std::optional<repository_preferences::SavedRepository>> repository_preferences() const;
  // The saved repository, opened, with its channel. Nothing saved is `Invalid`
  // "Configure a trusted distribution repository in Settings."; a root whose
  // identity is no longer the saved one (the file was replaced) is `Invalid` "The
  // provisioned trust root changed. Review the publisher and save the repository
  // again.", reported after the provider and its lock are gone. `cancel` as for
  // `open_repository`.
  project::Result<std::pair<distribution::TrustedProvider, distribution::model::Channel>> configured_repository(
      const distribution::tuf::CancelToken& cancel = distribution::tuf::CancelToken()) const;

  // Opens the repository of a download job's request: an HTTPS base URL when
  // `https`, else a local directory, with its trusted root. The errors of the
  // opening are returned unchanged; the caller compares root identities. `cancel` as
  // for `open_repository`.
  distribution::Result<distribution::TrustedProvider> download_provider(
      const download_jobs::DownloadRequest& request,
      const distribution::tuf::CancelToken& cancel = distribution::tuf::CancelToken()) const;

 private:
  Application(AppPaths paths, storage::Store store);

  AppPaths paths_;
  storage::Store store_;
  std::shared_ptr<engine::EngineManager> engines_;
  std::shared_ptr<project::ProjectManager> projects_;
  std::unique_ptr<BlockingPool> pool_;
};

}  // namespace qel::core

namespace qel::base::record {

// The interface reads both, nothing reads them back.
template <>
struct Fields<core::Diagnostics> {
  using R = core::Diagnostics;
  static constexpr std::string_view name = "Diagnostics";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("version", &R::version), required("platform", &R::platform),
                 required("architecture", &R::architecture), required("database_ready", &R::database_ready),
                 required("paths", &R::paths)};
};

template <>
struct Fields<core::StartupSnapshot> {
  using R = core::StartupSnapshot;
  static constexpr std::string_view name = "StartupSnapshot";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("settings", &R::settings), required("diagnostics", &R::diagnostics)};
};

}  // namespace qel::base::record
