// Installing plugin and content packages: staged in a private directory inside
// "objects", extracted by the one extractor, verified, published by one no-replace
// rename and recorded only afterwards, so a reader that finds a record finds its
// complete object.
#include <algorithm>
#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

#include "qel/distribution/plugin_store/store.hpp"
#include "qel/distribution/staging/staging.hpp"
#include "store_paths.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;
using plugin::store::InstalledObject;

namespace {

// A staging directory inside "objects", removed with its content unless published.
class Stage {
 public:
  // The descriptor of "objects" is kept in the stage, so removal and the final rename work in the
  // directory that was opened here, even if its path comes to mean another one.
  static Result<Stage> make(const stdfs::path& objects, std::string_view prefix) {
    auto dir = base::fs::open_directory(objects);
    if (!dir) return std::unexpected(std::move(dir).error());
    auto name = base::fs::make_random_directory_at(dir->get(), prefix, 0777);
    if (!name) return std::unexpected(std::move(name).error());
    return Stage(std::move(*dir), objects, std::move(*name));
  }
  // The source must end up with an empty name, or its destructor would remove the directory that
  // now belongs to the new object.
  Stage(Stage&& other) noexcept
      : objects_(std::move(other.objects_)), path_(std::move(other.path_)), name_(std::exchange(other.name_, {})) {}
  Stage& operator=(Stage&&) = delete;
  // An empty name means published or moved from, with nothing to remove. A failed removal is
  // ignored, because a destructor has no way to report it.
  ~Stage() {
    if (!name_.empty()) (void)base::fs::remove_tree_at(objects_.get(), name_);
  }

  const stdfs::path& path() const { return path_; }

  // Makes the directory `relative` below the stage and those missing on the way,
  // never through a link.
  Status make_directories(const stdfs::path& relative) {
    QEL_TRY(base::fs::make_directories_at(objects_.get(), (stdfs::path(name_) / relative).native(), 0777));
    return {};
  }

  // Moves the stage to `name` in "objects"; on failure the stage is still removed.
  // Its files were flushed as they were written; its folders are flushed before the
  // rename, so that the object a record names after a crash is whole. The rename
  // publishes the object: a flush of "objects" that fails after it is the layer's
  // warning, and the object is recorded as it would be otherwise.
  Status publish(const std::string& name) {
    QEL_TRY(base::fs::sync_tree_at(objects_.get(), name_, base::fs::TreeFlush::Directories, path_));
    QEL_TRY(base::fs::rename_noreplace(objects_.get(), name_, objects_.get(), name));
    // Comes right after the rename: earlier, a failed rename would leave the stage behind; any
    // later, a return in between could try to remove a name that is gone.
    name_.clear();
    base::fs::sync_directory_after_rename(objects_.get(), name);
    return {};
  }

 private:
  // path_ is declared before name_ and so is built while name is still intact. Swapping the two
  // fields would build the path from a string already moved away.
  Stage(base::fs::Fd objects, const stdfs::path& parent, std::string name)
      : objects_(std::move(objects)), path_(parent / name), name_(std::move(name)) {}

  base::fs::Fd objects_;
  stdfs::path path_;
  std::string name_;
};

// Tells what is free at this moment and reserves nothing, so a later write can still run out of
// space. Exactly the needed amount is enough.
Status require_space(const stdfs::path& objects, std::uint64_t needed, std::string_view refusal) {
  auto held = base::fs::open_directory(objects, true);
  if (!held) return std::unexpected(std::move(held).error());
  auto available = base::fs::free_bytes(held->get());
  if (!available) return std::unexpected(std::move(available).error());
  if (*available < needed) return std::unexpected(invalid(refusal));
  return {};
}

}  // namespace

// Reuses the recorded object if it still verifies. Otherwise, with repair set or no record
// present, it builds a new object under a fresh id and points the record at it; a damaged old
// directory is not changed here.
Result<stdfs::path> PluginPackageStore::install(const plugin::VerifiedPluginArtifact& verified,
                                                const CachedArchive& archive,
                                                const distribution::model::BuildManifest& build, bool repair) const {
  const plugin::LockedArtifact selection = verified.selection();
  QEL_TRY(store_paths::require_exact_selection(selection));
  const std::string& digest = selection.manifest.sha256;
  const plugin::PluginArtifact& artifact = verified.artifact;
  // Held until the function returns. Named after the manifest digest, it makes installs of the
  // same package take turns while others go on.
  auto install_lock = plugin::store::lock_package_file(root_ / store_paths::kInventory / (digest + ".lock"));
  if (!install_lock) return std::unexpected(std::move(install_lock).error());

  std::set<std::string> repositories;
  auto existing = read_record(selection);
  // With repair set, an unreadable record is treated like a missing one, and the repositories it
  // listed are not carried over.
  if (!existing && !repair) return std::unexpected(std::move(existing).error());
  if (existing && *existing) {
    InstalledObject record = std::move(**existing);
    const stdfs::path object = directory(selection, record.directory);
    auto verified_object = verify_directory(object, selection, artifact.version, build);
    if (verified_object) {
      // The same object can come from several repositories, so reuse adds this one to the record
      // instead of replacing the set.
      record.repositories.insert(*selection.provenance.repository);
      QEL_TRY(write_inventory_record(digest, record));
      return object;
    }
    if (!repair) return std::unexpected(std::move(verified_object).error());
    // The repaired object keeps the repositories the old record knew.
    repositories = std::move(record.repositories);
  }

  auto total = plugin::store::maintenance::installed_bytes(artifact.inventory);
  if (!total) return std::unexpected(std::move(total).error());
  const stdfs::path objects = root_ / store_paths::kObjects;
  // Checked before the stage exists, so a full disk is refused before anything is unpacked.
  QEL_TRY(require_space(objects, *total, "insufficient disk space for plugin installation"));
  // The archive is unpacked against the verified target below, so a cached file for another target
  // is turned away first.
  if (!(archive.target() == artifact.archive.target))
    return std::unexpected(invalid("cached plugin archive does not match verified metadata"));

  // From here on, any early return removes the stage through its destructor.
  auto stage = Stage::make(objects, ".qel-plugin-stage-");
  if (!stage) return std::unexpected(std::move(stage).error());
  QEL_TRY(staging::extract_archive(artifact.archive.target, artifact.inventory, archive.path(), stage->path()));
  const stdfs::path manifest = stage->path() / artifact.plugin_manifest.path;
  if (!manifest.has_parent_path()) return std::unexpected(invalid("plugin manifest has no parent"));
  // The manifest is written from the verified bytes, apart from the unpacked inventory, so its
  // folder may not exist yet.
  if (auto made = stage->make_directories(stdfs::path(artifact.plugin_manifest.path).parent_path()); !made) {
    const std::error_code ec = made.error().io_code();
    return std::unexpected(DistributionError::io(ec, ec.message()));
  }
  QEL_TRY(plugin::store::write_new(manifest, verified.manifest_bytes, 0666));
  QEL_TRY(plugin::store::write_new(stage->path() / plugin::store::kArtifactFile, verified.artifact_bytes,
                                   0666));
  // Checks the finished tree with the same function that decides on reuse above, so what is
  // published would also pass the next install.
  QEL_TRY(verify_directory(stage->path(), selection, artifact.version, build));

  auto uuid = store_paths::new_uuid();
  if (!uuid) return std::unexpected(std::move(uuid).error());
  const stdfs::path object = directory(selection, *uuid);
  const std::string name = object.filename().native();
  if (name.empty()) return std::unexpected(invalid("missing package object name"));
  // The lease file is made before the object is visible, so no reader meets such an object without
  // one. If publishing then fails, an empty lease file without an object is what remains.
  if (std::ranges::find(build.features, plugin::store::kLeaseFeature) != build.features.end())
    QEL_TRY(plugin::store::write_new(root_ / store_paths::kLeases / name, "", base::fs::private_file_mode));
  QEL_TRY(stage->publish(name));

  // The record is written last. A failure before it leaves an object that no record names, never a
  // record that names a missing object.
  repositories.insert(*selection.provenance.repository);
  QEL_TRY(write_inventory_record(digest, InstalledObject{*uuid, std::move(repositories)}));
  return object;
}

// Builds an object with the unpacked files under "project" and the package metadata beside it, or
// reuses the one that is installed, and then adds the repository to the record.
Result<stdfs::path> PluginPackageStore::publish_content(const VerifiedContentPackage& verified,
                                                        const CachedArchive& archive,
                                                        plugin::store::LeaseGuard lease) const {
  (void)lease;  // held until this returns
  const std::string& digest = verified.target.sha256;
  if (!base::is_sha256_hex(digest)) return std::unexpected(invalid("invalid package digest"));
  auto install_lock = plugin::store::lock_package_file(root_ / store_paths::kInventory / (digest + ".lock"));
  if (!install_lock) return std::unexpected(std::move(install_lock).error());
  auto record = inventory_record(digest);
  if (!record) return std::unexpected(std::move(record).error());

  const stdfs::path objects = root_ / store_paths::kObjects;
  // Looked up under the lock even though install_content has looked before: another process may
  // have published the same digest in the meantime, and its object is then used.
  auto found = installed_content(digest);
  if (!found) return std::unexpected(std::move(found).error());
  stdfs::path object;
  if (*found) {
    // The stored path is that of the "project" folder, so the object is one level up.
    object = (*found)->second.parent_path();
    if (object.empty()) return std::unexpected(invalid("missing content object directory"));
  } else {
    const content::ContentPackage& package = verified.package;
    auto total = plugin::store::maintenance::installed_bytes(package.inventory);
    if (!total) return std::unexpected(std::move(total).error());
    QEL_TRY(require_space(objects, *total, "insufficient space for content package"));
    auto stage = Stage::make(objects, ".qel-content-stage-");
    if (!stage) return std::unexpected(std::move(stage).error());
    auto stage_dir = base::fs::open_directory(stage->path(), true);
    if (!stage_dir) return std::unexpected(std::move(stage_dir).error());
    QEL_TRY(base::fs::make_directory_at(stage_dir->get(), "project", 0777));
    // The package's own signed archive target, so that a cached file of other bytes
    // fails the extractor's digest check.
    QEL_TRY(staging::extract_archive(package.archive.target, package.inventory, archive.path(),
                                     stage->path() / "project"));
    QEL_TRY(plugin::store::write_new(stage->path() / plugin::store::kContentFile, verified.bytes, 0666));
    auto uuid = store_paths::new_uuid();
    if (!uuid) return std::unexpected(std::move(uuid).error());
    // The digest in front ties the folder to its package; the uuid lets a new object be published
    // beside an older one of the same digest.
    const std::string name = digest + "-" + *uuid;
    // Written before publishing, for the same reason as in install, but here for each new object
    // and without asking for a build feature.
    QEL_TRY(plugin::store::write_new(root_ / store_paths::kLeases / name, "", base::fs::private_file_mode));
    QEL_TRY(stage->publish(name));
    object = objects / name;
  }

  const std::string name = object.filename().native();
  // A name is 64 hex digits, a dash and the uuid, so the uuid begins at offset 65. For a shorter
  // name the substr below would throw.
  if (name.size() < 65) return std::unexpected(invalid("invalid content directory identity"));
  std::set<std::string> repositories;
  // Repositories already recorded are kept, so installing from a second one does not forget the
  // first.
  if (*record) repositories = std::move((*record)->repositories);
  repositories.insert(verified.repository);
  QEL_TRY(write_inventory_record(digest, InstalledObject{name.substr(65), std::move(repositories)}));
  return object / "project";
}

// Takes the lease before looking at the store and hands it on to publish_content, so it is held
// without a gap from the lookup to the record.
Result<stdfs::path> PluginPackageStore::install_content(const VerifiedContentPackage& verified,
                                                        const TrustedProvider& provider,
                                                        const DownloadCache& cache,
                                                        const download::FetchOptions& options) const {
  auto lease = operation_lease(false);
  if (!lease) return std::unexpected(std::move(lease).error());
  const std::string& digest = verified.target.sha256;
  auto found = installed_content(digest);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found) {
    auto record = inventory_record(digest);
    if (!record) return std::unexpected(std::move(record).error());
    // An object that was found must have a record; without one it cannot be told which
    // repositories it came from.
    if (!*record) return std::unexpected(invalid("missing content receipt"));
    // Nothing is downloaded if this repository is already recorded. If the object came from
    // another one, the archive is still fetched from this provider, and publish_content then keeps
    // the existing object and just adds the repository.
    if ((*record)->repositories.contains(verified.repository)) return std::move((*found)->second);
  }
  auto archive = cache.fetch(provider, verified.package.archive.target, [](std::uint64_t, std::uint64_t) {}, options);
  if (!archive) return std::unexpected(std::move(archive).error());
  return publish_content(verified, *archive, std::move(*lease));
}

}  // namespace qel::distribution
