// Project creation from an installed content package: the checks and the plugin
// preparation run on the blocking pool, the engine's archive tool then copies the
// package's project into the destination as a child process that the engine
// manager's watcher reaps, and the plugin files and the registration follow on the
// pool once it has ended.
//
// The package store's shared operation lease is held from the first step to the
// last, so store maintenance cannot remove the package or the restored plugins while
// the project is made.
//
// The project is built beside its destination and moved into place only when it is
// complete, just before it is registered: in a new hidden folder (".qel-create-" and
// six random characters) in the nearest folder on the way that exists, under the
// destination's own name. A failure, a full disk above all, removes that folder and
// leaves the destination as it was, so the creation can be retried once the cause is
// gone; a registration that fails moves the project back out first. A destination
// that is an empty folder already is swapped with the built project in one step
// and back again on failure, so the user's folder is never emptied, filled in part
// or removed. What the creation writes outside the destination (the log, the
// restored packages and the environment index) stays.
//
// A build folder lies in a folder of the user's, where nothing else of the launcher
// lives: each creation writes it down first, in a record of its own in
// "project-creations" of the data directory ("<folder>.json": the folder that holds
// it and its name), flushed before the folder is made, locked while the creation runs
// and removed once the folder is gone. A build folder that a crash left behind is
// removed at the next start by that record alone (`remove_leftovers`).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "qel/core/app/application.hpp"
#include "qel/core/app/content_packages.hpp"
#include "qel/core/app/project_creation.hpp"
#include "qel/core/base/logging.hpp"
#include "qel/core/engine/child_process.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project/documents.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/core/project_plugins/preparation.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/plugin/environment_index.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_store/environment.hpp"
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core::project_creation::detail {

// The record of one creation under way: where its build folder is.
struct CreationRecord {
  std::filesystem::path parent;  // absolute
  std::string folder;            // ".qel-create-" and six letters or digits
};

}  // namespace qel::core::project_creation::detail

template <>
struct qel::base::record::Fields<qel::core::project_creation::detail::CreationRecord> {
  using R = qel::core::project_creation::detail::CreationRecord;
  static constexpr std::string_view name = "CreationRecord";
  static constexpr auto fields = std::tuple{record::required("parent", &R::parent),
                                            record::required("folder", &R::folder)};
};

namespace qel::core {

namespace fs = std::filesystem;
using project::ProjectError;
using project::Result;
using project_creation::detail::CreationRecord;

namespace {

constexpr std::string_view kBuildPrefix = ".qel-create-";
constexpr std::string_view kJournal = "project-creations";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::uint64_t kRecordCap = 65'536;

// A name this system gives a build folder, and nothing else.
bool build_folder_name(std::string_view name) {
  if (!name.starts_with(kBuildPrefix) || name.size() != kBuildPrefix.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kBuildPrefix.size()), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

using project::ProjectError;

project::ProjectManagerError from_engine(const engine::EngineError& error) {
  if (const base::IoError* io = error.io_error()) return ProjectError(*io);
  return error;
}

// The plugins a package's project needs, resolved and restored before the tool runs.
struct PreparedPlugins {
  std::string requirements;  // the package's requirements bytes
  std::string lock;          // the lock's JSON
  distribution::plugin::local::PluginEnvironmentIndex index;
};

// Where a project is built before it is moved to its destination, and what was
// moved. Every step works below the held folder the build lives in, never through a
// link there.
class Staging {
 public:
  // The build place for `destination` (absolute, lexically normal, either missing or
  // an empty folder): a new hidden folder in the nearest existing folder on the way,
  // written down in the journal below `data` before it is made.
  static Result<Staging> make(const fs::path& destination, const fs::path& data) {
    Staging staging;
    auto there = base::fs::status_if_present(destination, false);
    if (!there) return std::unexpected(ProjectError(std::move(there).error()));
    staging.exchange_ = there->has_value();
    fs::path anchor = destination.parent_path();
    while (!staging.exchange_) {
      auto found = base::fs::status_if_present(anchor, false);
      if (!found) return std::unexpected(ProjectError(std::move(found).error()));
      if (*found || anchor == anchor.parent_path()) break;
      anchor = anchor.parent_path();
    }
    auto held = base::fs::open_directory(anchor);
    if (!held) return std::unexpected(failed_at(held.error(), anchor));
    staging.relative_ = destination.lexically_relative(anchor);
    staging.unit_ = staging.relative_.begin()->native();
    const fs::path journal = data / kJournal;
    if (auto made = base::fs::make_private_directories(journal); !made)
      return std::unexpected(ProjectError(made.error()));
    auto journal_dir = base::fs::open_directory(journal);
    if (!journal_dir) return std::unexpected(failed_at(journal_dir.error(), journal));
    for (int attempt = 0;; ++attempt) {
      auto name = base::fs::random_name(kBuildPrefix);
      if (!name) return std::unexpected(ProjectError(name.error()));
      const std::string record = *name + std::string(kRecordSuffix);
      const fs::path record_path = journal / record;
      auto written = base::fs::write_new_at(journal_dir->get(), record,
                                            base::record::compact(CreationRecord{anchor, *name}),
                                            base::fs::private_file_mode);
      if (!written && written.error().io_code() == std::errc::file_exists && attempt < 100) continue;
      if (!written) return std::unexpected(failed_at(written.error(), record_path));
      auto unrecord = [&] { (void)base::fs::remove_at(journal_dir->get(), record); };
      auto lock = base::fs::FileLock::acquire_at(journal_dir->get(), record, base::fs::FileLock::Mode::Exclusive);
      if (!lock) {
        unrecord();
        return std::unexpected(failed_at(lock.error(), record_path));
      }
      if (auto synced = base::fs::sync_directory(journal_dir->get()); !synced) {
        unrecord();
        return std::unexpected(failed_at(synced.error(), journal));
      }
      auto made = base::fs::make_directory_at(held->get(), *name, 0700);
      if (!made) {
        unrecord();
        // The anchor is held open, so it is there: "no such file" is its file system
        // refusing the new folder.
        if (made.error().io_code() == std::errc::no_such_file_or_directory)
          return std::unexpected(project::invalid(std::string(project_creation::folder_not_creatable_text)));
        // Taken by a folder of someone else's: another name.
        if (made.error().io_code() == std::errc::file_exists) {
          if (attempt < 100) continue;
        } else {
          // Made but not flushed: it goes again with its record.
          (void)base::fs::remove_at(held->get(), *name, /*directory=*/true);
        }
        return std::unexpected(failed_at(made.error(), anchor));
      }
      staging.container_ = std::move(*name);
      staging.record_ = record;
      staging.record_lock_.emplace(std::move(*lock));
      break;
    }
    staging.journal_ = std::move(*journal_dir);
    staging.anchor_path_ = std::move(anchor);
    staging.anchor_ = std::move(*held);
    return staging;
  }

  // Where the archive tool writes the project.
  fs::path out() const { return anchor_path_ / container_ / relative_; }

  // Moves the built project to its destination: by a rename that never replaces
  // anything, or, for a destination that is an empty folder, by swapping the two.
  // The archive tool flushes nothing it writes: every file and folder of the build is
  // flushed first, deepest first, so that what the rename publishes and the registry
  // then names survives a crash whole.
  Result<void> place() {
    if (auto flushed = base::fs::sync_tree_at(anchor_.get(), container_, base::fs::TreeFlush::FilesAndDirectories,
                                              anchor_path_ / container_);
        !flushed)
      return std::unexpected(ProjectError(std::move(flushed).error()));
    auto container = base::fs::open_directory_at(anchor_.get(), container_, true);
    if (!container) return std::unexpected(failed_at(container.error(), anchor_path_ / container_));
    const base::Status moved = exchange_ ? base::fs::rename_exchange(container->get(), unit_, anchor_.get(), unit_)
                                         : base::fs::rename_noreplace(container->get(), unit_, anchor_.get(), unit_);
    if (!moved) return std::unexpected(failed_at(moved.error(), anchor_path_ / unit_));
    placed_ = true;
    if (auto synced = base::fs::sync_directory(anchor_.get()); !synced) {
      // Not known to be on disk: the project goes back out and the creation fails, as
      // if it had never moved.
      if (move_back()) return std::unexpected(failed_at(synced.error(), anchor_path_));
      // It stands at its destination for every reader and cannot be taken back: it is
      // created, and only whether it survives a crash is in doubt, which the layer
      // tells as a warning after flushing once more; the registration goes on.
      base::fs::sync_directory_after_rename(anchor_.get(), unit_);
    }
    return {};
  }

  // The creation failed: a project moved into place goes back, and the build folder
  // with everything in it (all this creation's) is removed. A project that cannot be
  // moved back is left where it is, with nothing removed.
  // What is left of the build folder stays written down for the next start to remove.
  void discard() {
    if (container_.empty()) return;
    if (placed_ && !move_back()) return;
    if (!base::fs::remove_tree_at(anchor_.get(), container_, anchor_path_ / container_)) return;
    base::fs::sync_directory_after_removal(anchor_.get(), container_);
    container_.clear();
    forget_record();
  }

  // The project is registered: the build folder goes, and with it the empty folder a
  // swap took the place of. Only empty folders are removed here: one that is not
  // (something was put into the user's folder meanwhile) stays, hidden, as it is.
  void settle() {
    if (container_.empty()) return;
    if (auto container = base::fs::open_directory_at(anchor_.get(), container_, true); container && exchange_)
      (void)base::fs::remove_at(container->get(), unit_, /*directory=*/true);
    if (base::fs::remove_at(anchor_.get(), container_, /*directory=*/true))
      base::fs::sync_directory_after_removal(anchor_.get(), container_);
    container_.clear();
    // A folder kept here holds what someone else put there: no leftover of a failed
    // creation for the next start to remove.
    forget_record();
  }

 private:
  // Moves a placed project back into the build folder; false when it cannot go.
  bool move_back() {
    auto container = base::fs::open_directory_at(anchor_.get(), container_, true);
    if (!container) return false;
    const base::Status back = exchange_ ? base::fs::rename_exchange(anchor_.get(), unit_, container->get(), unit_)
                                        : base::fs::rename_noreplace(anchor_.get(), unit_, container->get(), unit_);
    if (!back) return false;
    placed_ = false;
    return true;
  }

  // The build folder is gone (or no longer a leftover): its record goes.
  void forget_record() {
    if (record_.empty()) return;
    if (base::fs::remove_at(journal_.get(), record_)) base::fs::sync_directory_after_removal(journal_.get(), record_);
    record_lock_.reset();
    record_.clear();
  }

  static ProjectError failed_at(const base::Error& error, const fs::path& path) {
    return ProjectError(base::fs::at_path(error, path));
  }

  fs::path anchor_path_;
  base::fs::Fd anchor_;
  std::string container_;  // the build folder inside the anchor; empty once gone
  fs::path relative_;      // the destination below the anchor
  std::string unit_;       // its first component: what is moved
  bool exchange_ = false;  // the destination is an empty folder already
  bool placed_ = false;
  base::fs::Fd journal_;
  std::string record_;  // the build folder's record in the journal; empty once gone
  std::optional<base::fs::FileLock> record_lock_;
};

// Everything the steps after the tool run need; whoever drops it without having
// answered answers with a task failure.
struct Creation {
  project_creation::CreationDone done;
  std::optional<distribution::plugin::store::LeaseGuard> lease;
  std::optional<distribution::PluginPackageStore> store;
  std::optional<PreparedPlugins> plugins;
  fs::path destination;  // absolute
  std::optional<Staging> staging;
  engine::ChildLog log;
  fs::path data;
  storage::Store database;
  std::weak_ptr<project::ProjectManager> projects;

  explicit Creation(project_creation::CreationDone d, storage::Store s) : done(std::move(d)), database(std::move(s)) {}
  Creation(const Creation&) = delete;
  Creation& operator=(const Creation&) = delete;
  ~Creation() {
    if (done) finish(std::unexpected(ProjectError::task("project creation ended before the archive tool was reaped")));
  }

  // Answers once; the build folder is settled or discarded and the lease and the log
  // go first, so the caller finds the destination as the answer says and both released.
  void finish(project::ManagerResult<storage::ProjectRecord> result) {
    if (staging) {
      if (result)
        staging->settle();
      else
        staging->discard();
      staging.reset();
    }
    lease.reset();
    log.file.reset();
    auto answer = std::exchange(done, nullptr);
    if (answer) answer(std::move(result));
  }
};

// The nearest existing path at or above `destination` (absolute and lexically normal)
// must not lie in `root` (both compared canonically, component by component).
Result<void> check_outside_store(const fs::path& destination, const fs::path& store_root) {
  auto resolved_root = base::fs::canonical(store_root);
  if (!resolved_root) return std::unexpected(ProjectError::io_at(resolved_root.error().io_code(), store_root));
  const fs::path& root = *resolved_root;
  for (fs::path at = destination;;) {
    auto resolved = base::fs::canonical(at);
    const std::error_code ec = resolved ? std::error_code() : resolved.error().io_code();
    if (ec == std::errc::no_such_file_or_directory) {
      const fs::path parent = at.parent_path();
      if (parent == at || parent.empty()) return {};
      at = parent;
      continue;
    }
    if (ec) return std::unexpected(ProjectError::io_at(ec, at));
    const fs::path& existing = *resolved;
    auto mismatch = std::mismatch(root.begin(), root.end(), existing.begin(), existing.end());
    if (mismatch.first == root.end())
      return std::unexpected(project::invalid("Choose a project folder outside the managed package store."));
    return {};
  }
}

// The new project's folder must not exist, or be an empty folder: the archive tool
// refuses anything else, and only its log would say why.
Result<void> check_new_folder(const fs::path& destination) {
  auto status = base::fs::status(destination, false);
  if (!status) {
    const std::error_code ec = status.error().io_code();
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ProjectError::io_at(ec, destination));
  }
  if (!S_ISDIR(status->st_mode))
    return std::unexpected(project::invalid(std::string(project_creation::folder_is_file_text)));
  auto dir = base::fs::open_directory(destination);
  auto listing = dir ? base::fs::DirectoryListing::of(std::move(*dir)) : std::unexpected(dir.error());
  auto first = listing ? listing->next() : std::unexpected(listing.error());
  if (!first) return std::unexpected(ProjectError::io_at(first.error().io_code(), destination));
  if (first->has_value())
    return std::unexpected(project::invalid(std::string(project_creation::folder_not_empty_text)));
  return {};
}

// Resolves the package project's requirements against the repository and restores
// the locked plugins into the store; nothing when the project declares none.
Result<std::optional<PreparedPlugins>> prepare_plugins(const project::ProjectManifest& manifest,
                                                       const fs::path& project_dir,
                                                       const distribution::model::BuildManifest& build,
                                                       const std::optional<distribution::TrustedProvider>& provider,
                                                       const distribution::PluginPackageStore& store,
                                                       const fs::path& cache) {
  if (!manifest.plugin_requirements) return std::nullopt;
  auto bytes = distribution::plugin::local::read_plugin_project_document(project_dir / *manifest.plugin_requirements);
  if (!bytes) return std::unexpected(ProjectError(std::move(bytes).error()));
  auto requirements = distribution::plugin::parse_plugin_requirements(*bytes);
  if (!requirements) return std::unexpected(ProjectError(std::move(requirements).error()));
  if (requirements->plugins.empty() && requirements->required_capabilities.empty() &&
      requirements->local_manifests.empty())
    return std::nullopt;
  if (!provider)
    return std::unexpected(project::invalid("The reference project requires a trusted repository for its plugins."));
  auto resolved = project_plugins::resolve_lock(*provider, build, *bytes, nullptr, false);
  if (!resolved) return std::unexpected(ProjectError(std::move(resolved).error()));
  auto index = project_plugins::restore_packages(store, resolved->lock, build, &*provider, cache, false);
  if (!index) return std::unexpected(ProjectError(std::move(index).error()));
  return PreparedPlugins{std::move(*bytes), std::move(resolved->json), std::move(*index)};
}

// The steps after a successful tool run: the plugin files, then the registration.
Result<storage::ProjectRecord> complete(Creation& creation) {
  const fs::path built = creation.staging->out() / "qelProject";
  const fs::path manifest_path = creation.destination / "qelProject";
  if (creation.plugins) {
    auto manifest = project::read(built);
    if (!manifest) return std::unexpected(std::move(manifest).error());
    auto files = project_packages::project_files(*manifest);
    if (!files) return std::unexpected(ProjectError(std::move(files).error()));
    auto copied = distribution::plugin::local::read_plugin_project_document(files->requirements);
    if (!copied) return std::unexpected(ProjectError(std::move(copied).error()));
    if (*copied != creation.plugins->requirements)
      return std::unexpected(project::invalid("The copied project requirements changed."));
    if (auto written = project_plugins::write_managed_index(creation.data, *manifest, creation.plugins->lock,
                                                            creation.plugins->index);
        !written)
      return std::unexpected(ProjectError(std::move(written).error()));
    if (files->lock.parent_path().empty() || files->lock.parent_path() == files->lock)
      return std::unexpected(project::invalid("The project lock has no parent directory."));
    // A lock already at the copied project's place is kept; the failure is the rename's.
    if (auto persisted =
            project_plugins::write_lock(files->lock, creation.plugins->lock, project_plugins::LockWrite::New);
        !persisted)
      return std::unexpected(persisted.error().io_error() ? ProjectError(*persisted.error().io_error())
                                                          : ProjectError(std::move(persisted).error()));
  }
  auto projects = creation.projects.lock();
  if (!projects) return std::unexpected(ProjectError::task("the application closed during project creation"));
  // Registration takes a shared lease of its own, as an import does.
  auto lease = creation.store->operation_lease(false);
  if (!lease) return std::unexpected(ProjectError(std::move(lease).error()));
  if (auto placed = creation.staging->place(); !placed) return std::unexpected(std::move(placed).error());
  if (auto imported = projects->import(manifest_path); !imported) return std::unexpected(std::move(imported).error());
  // Registered: from here the project stays where it is, whatever follows.
  creation.staging->settle();
  auto manifest = project::read(manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto row = storage::projects::get(creation.database, manifest->id);
  if (!row) return std::unexpected(ProjectError(std::move(row).error()));
  return std::move(*row);
}

// Removes the build folder the record `record` in the journal `journal` names, then
// the record, unless a creation under way holds it. Only a folder of the recorded name
// is removed, never through a link or across a mount; anything else found there stays,
// and a folder that cannot be removed keeps its record for the next start.
void remove_leftover(int journal, const fs::path& journal_path, const std::string& record) {
  auto log = logging::logger(logging::core_target);
  const fs::path record_path = journal_path / record;
  auto lock = base::fs::FileLock::acquire_at(journal, record, base::fs::FileLock::Mode::Exclusive);
  if (!lock) {
    if (!base::fs::held_elsewhere(lock.error().io_code()))
      log->warn("project creation record not examined: {}", base::fs::at_path(lock.error(), record_path).display());
    return;
  }
  auto bytes = base::fs::read_capped_at(journal, record, kRecordCap);
  if (!bytes) {
    log->warn("project creation record not read: {}", base::fs::at_path(bytes.error(), record_path).display());
    return;
  }
  const std::string folder = record.substr(0, record.size() - kRecordSuffix.size());
  // A record cut short by a crash was written before its folder was made: it names
  // nothing, and only the record goes.
  auto parsed = base::decode::decode<CreationRecord>(*bytes, kRecordCap);
  if (parsed && parsed->folder == folder && parsed->parent.is_absolute()) {
    const fs::path leftover = parsed->parent / folder;
    auto parent = base::fs::open_directory(parsed->parent);
    if (!parent && !base::fs::absent(parent.error().io_code())) {
      log->warn("project creation leftover not examined: {}", base::fs::at_path(parent.error(), parsed->parent).display());
      return;
    }
    if (parent) {
      auto looked = base::fs::removal_status_at(parent->get(), folder);
      if (!looked && !base::fs::absent(looked.error().io_code())) {
        log->warn("project creation leftover not examined: {}", base::fs::at_path(looked.error(), leftover).display());
        return;
      }
      if (looked && S_ISDIR(looked->status.st_mode) && !looked->mount_point) {
        if (auto removed = base::fs::remove_tree_at(parent->get(), folder, leftover); !removed) {
          log->warn("project creation leftover not removed: {}", removed.error().display());
          return;
        }
        base::fs::sync_directory_after_removal(parent->get(), folder);
        log->info("removed what an interrupted project creation left: {}", base::repair_utf8(leftover.native()));
      } else if (looked) {
        log->warn("project creation leftover left as it is, not a folder of its own: {}",
                  base::repair_utf8(leftover.native()));
      }
    }
  }
  if (base::fs::remove_at(journal, record)) base::fs::sync_directory_after_removal(journal, record);
}

}  // namespace

void project_creation::remove_leftovers(const fs::path& data) {
  const fs::path journal = data / kJournal;
  auto log = logging::logger(logging::core_target);
  auto there = base::fs::directory(journal);
  if (!there) {
    log->warn("project creation journal not examined: {}", base::fs::at_path(there.error(), journal).display());
    return;
  }
  if (!*there) return;
  auto dir = base::fs::open_directory(journal);
  auto listing = dir ? base::fs::DirectoryListing::of_held(dir->get()) : std::unexpected(dir.error());
  if (!listing) {
    log->warn("project creation journal not read: {}", base::fs::at_path(listing.error(), journal).display());
    return;
  }
  std::vector<std::string> records;
  for (;;) {
    auto next = listing->next();
    if (!next) {
      log->warn("project creation journal not read whole: {}", base::fs::at_path(next.error(), journal).display());
      break;
    }
    if (!*next) break;
    const std::string_view name = (*next)->name;
    if (name.ends_with(kRecordSuffix) && build_folder_name(name.substr(0, name.size() - kRecordSuffix.size())))
      records.emplace_back(name);
  }
  for (const std::string& record : records) remove_leftover(dir->get(), journal, record);
}

void project_creation::create_from_content(const Application& app, std::string digest, std::int64_t installation, fs::path destination,
                                      std::optional<distribution::TrustedProvider> provider,
                                      CreationDone done) {
  auto creation = std::make_shared<Creation>(std::move(done), app.store());
  creation->data = app.paths().data;
  creation->projects = app.project_manager();
  auto engines = app.engine_manager();
  BlockingPool* pool = &app.blocking();
  auto start = [paths = app.paths(), database = app.store(), creation, engines, pool, digest = std::move(digest),
                installation, destination = std::move(destination),
                provider = std::move(provider)]() mutable -> project::ManagerResult<void> {
    auto store = project_packages::package_store(paths.data);
    if (!store) return std::unexpected(ProjectError(std::move(store).error()));
    auto lease = store->operation_lease(false);
    if (!lease) return std::unexpected(ProjectError(std::move(lease).error()));
    creation->lease.emplace(std::move(*lease));
    creation->store.emplace(std::move(*store));
    const distribution::PluginPackageStore& packages = *creation->store;

    auto installed = packages.installed_content(digest);
    if (!installed) return std::unexpected(ProjectError(std::move(installed).error()));
    if (!*installed) return std::unexpected(project::invalid("install this sample or template before creating a project"));
    const auto& [package, project_dir] = **installed;

    auto row = storage::installations::get(database, installation);
    if (!row) return std::unexpected(ProjectError(std::move(row).error()));
    const fs::path binary_dir = row->binary_dir;
    auto build = project_packages::read_installed_build(binary_dir);
    if (!build) return std::unexpected(ProjectError(std::move(build).error()));

    const auto tool = build->entry_points.find("archive-tool");
    if (tool == build->entry_points.end())
      return std::unexpected(project::invalid("the selected Engine build does not provide ArchiveTool"));
    const fs::path program = binary_dir / tool->second.path;
    auto st = base::fs::status(program, false);
    if (!st) return std::unexpected(ProjectError(base::fs::at_path(std::move(st).error(), program)));
    if (!S_ISREG(st->st_mode))
      return std::unexpected(project::invalid("ArchiveTool must be a regular Engine executable"));

    auto components = content_packages::installation_components(*row, *build);
    if (!components) return std::unexpected(std::move(components).error());
    if (auto fits = package.check_build(*build, *components); !fits)
      return std::unexpected(ProjectError(std::move(fits).error()));

    auto manifest = project::read(project_dir / "qelProject");
    if (!manifest) return std::unexpected(std::move(manifest).error());
    auto plugins = prepare_plugins(*manifest, project_dir, *build, provider, packages, paths.cache);
    if (!plugins) return std::unexpected(std::move(plugins).error());
    creation->plugins = std::move(*plugins);
    provider.reset();  // its trust state is not needed any longer

    if (destination.empty())
      return std::unexpected(ProjectError::io(std::make_error_code(std::errc::invalid_argument),
                                              "cannot make an empty path absolute"));
    std::error_code ec;
    creation->destination = fs::absolute(destination, ec);
    if (ec) return std::unexpected(ProjectError::io_at(ec, destination));
    // Lexically, before the walk: "missing/.." would otherwise stop the walk above the
    // store, and the tool is handed the path the check saw.
    creation->destination = creation->destination.lexically_normal();
    if (auto outside = check_outside_store(creation->destination, paths.data / "package-store"); !outside)
      return std::unexpected(std::move(outside).error());
    if (auto fresh = check_new_folder(creation->destination); !fresh)
      return std::unexpected(std::move(fresh).error());
    auto staging = Staging::make(creation->destination, paths.data);
    if (!staging) return std::unexpected(std::move(staging).error());
    creation->staging.emplace(std::move(*staging));

    auto log = engine::create_log(paths.logs, "create-project-");
    if (!log) return std::unexpected(from_engine(log.error()));
    creation->log = std::move(*log);

    if (!engines) return std::unexpected(ProjectError::task("no engine manager"));
    const engine::ChildCommand command{
        program, {"-instantiate-project", project_dir.native(), "-out", creation->staging->out().native()}, binary_dir};
    auto started = engines->start_child(command, creation->log.file.get(), [creation, pool](engine::ChildExit exit) {
      pool->submit([creation, exit = std::move(exit)]() mutable {
        if (exit.wait_error) {
          creation->finish(std::unexpected(
              ProjectError::io(std::make_error_code(std::errc::io_error), std::move(*exit.wait_error))));
          return;
        }
        if (!exit.success()) {
          creation->finish(std::unexpected(project::invalid("Engine project creation failed (" + exit.describe() +
                                                           "). See " + creation->log.path.string() + ".")));
          return;
        }
        creation->finish(complete(*creation));
      });
    });
    if (!started) return std::unexpected(from_engine(started.error()));
    return {};
  };
  pool->submit([creation, start = std::move(start)]() mutable {
    if (auto started = start(); !started) creation->finish(std::unexpected(std::move(started).error()));
  });
}

}  // namespace qel::core
