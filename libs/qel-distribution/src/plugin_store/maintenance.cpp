// Pins and maintenance, both under the exclusive operation lease, so no package
// operation of any process runs meanwhile. Removal goes through "trash": an object
// moved there is invisible to installation and verification, and a leftover of an
// interrupted run is deleted by the next applied run over the whole store.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include "qel/base/utf8.hpp"
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "store_paths.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;
using plugin::store::LeaseGuard;
using plugin::store::PackageMaintenanceEntry;
using plugin::store::PackageMaintenanceReport;
using plugin::store::PackageReferences;
using plugin::store::maintenance::Object;
using plugin::store::maintenance::ObjectLease;

namespace plugin::store {

std::string to_json(const PackageMaintenanceReport& report) {
  return base::record::compact(report);
}

}  // namespace plugin::store

namespace plugin::store::maintenance {

Result<ObjectLease> exclusive_object_lease(int leases, std::string_view name,
                                           const stdfs::path& path) {
  // The store alone creates and deletes lease files, and never while maintenance holds
  // the exclusive operation lease, so a file present now is still there at the open,
  // which therefore never creates one.
  auto present = base::fs::status_at(leases, name);
  if (!present) {
    const std::error_code code = present.error().io_code();
    if (base::fs::absent(code)) return ObjectLease{};
    return std::unexpected(base::IoError::at(code, path));
  }
  auto lock = base::fs::FileLock::acquire_at(leases, name, base::fs::FileLock::Mode::Exclusive);
  if (!lock) {
    if (base::fs::held_elsewhere(lock.error().io_code()))
      return ObjectLease{ObjectLease::State::Held, std::nullopt};
    return std::unexpected(base::fs::at_path(std::move(lock).error(), path));
  }
  return ObjectLease{ObjectLease::State::Taken, std::move(*lock)};
}

bool depends_on(const Object& a, const Object& b) {
  if (!a.plugin || !b.plugin || !a.current || a.name == b.name) return false;
  const PluginArtifact& from = a.plugin->artifact;
  const PluginArtifact& to = b.plugin->artifact;
  if (!(from.native == to.native)) return false;
  for (const PackageDependency& d : from.dependencies)
    if (d.package == to.package && d.version.matches(to.version)) return true;
  for (const PluginDependency& d : a.plugin->manifest.dependencies)
    if (d.mode != DependencyMode::Incompatible && d.plugin == to.plugin &&
        d.version.matches(to.version))
      return true;
  return false;
}

}  // namespace plugin::store::maintenance

namespace {

constexpr std::size_t kInspectionLimit = 10'000;

Status unlink_in(const stdfs::path& directory, const std::string& name) {
  auto dir = base::fs::open_directory(directory, true);
  if (!dir) return std::unexpected(std::move(dir).error());
  return base::fs::remove_at(dir->get(), name);
}

// The folders a maintenance run acts in, opened once from the store's root without
// following a link: each removal goes from these, not along the path from "/" again.
struct HeldFolders {
  base::fs::Fd objects;
  base::fs::Fd inventory;
  base::fs::Fd leases;
  base::fs::Fd trash;
};

Result<HeldFolders> hold_folders(const stdfs::path& root) {
  auto dir = base::fs::open_directory(root, true);
  if (!dir) return std::unexpected(std::move(dir).error());
  HeldFolders held;
  for (const auto& [fd, name] : {std::pair{&held.objects, store_paths::kObjects},
                                 std::pair{&held.inventory, store_paths::kInventory},
                                 std::pair{&held.leases, store_paths::kLeases},
                                 std::pair{&held.trash, store_paths::kTrash}}) {
    auto opened = base::fs::open_directory_at(dir->get(), name, true);
    if (!opened) return std::unexpected(std::move(opened).error());
    *fd = std::move(*opened);
  }
  return held;
}

bool needed_by_requirements(const Object& object,
                            const std::vector<plugin::ProjectPluginRequirements>& all) {
  if (!object.plugin) return false;
  const plugin::PluginManifest& manifest = object.plugin->manifest;
  for (const plugin::ProjectPluginRequirements& requirements : all) {
    for (const plugin::PluginDependency& d : requirements.plugins)
      if (d.mode == plugin::DependencyMode::Required && d.plugin == manifest.id &&
          d.version.matches(manifest.version))
        return true;
    for (const std::string& capability : requirements.required_capabilities)
      for (const plugin::Capability& provided : manifest.capabilities)
        if (provided.id == capability) return true;
  }
  return false;
}

// The paths of the held folders, for the errors that name them.
struct StoreDirs {
  stdfs::path objects;
  stdfs::path leases;
  stdfs::path trash;
};

// The descriptor, size and kind of the object at `path` (a plugin when it has an
// artifact file, content otherwise), its digest checked against `object.digest`.
Status read_object_details(const stdfs::path& path, Object& object) {
  auto artifact = base::fs::status_if_present(path / plugin::store::kArtifactFile, false);
  if (!artifact) return std::unexpected(std::move(artifact).error());
  if (*artifact) {
    auto metadata = plugin::store::maintenance::read_plugin_metadata(path, object.digest);
    if (!metadata) return std::unexpected(std::move(metadata).error());
    auto bytes = plugin::store::maintenance::installed_bytes(metadata->artifact.inventory);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    object.bytes = *bytes;
    object.kind = "plugin";
    object.id = metadata->manifest.id.text();
    object.display_name = metadata->manifest.display_name;
    object.version = metadata->manifest.version.to_string();
    object.plugin = std::move(*metadata);
    return {};
  }
  auto document = plugin::local::read_bounded(path / plugin::store::kContentFile,
                                              plugin::store::kContentDocumentLimit);
  if (!document) return std::unexpected(std::move(document).error());
  QEL_TRY(plugin::store::maintenance::check_digest(*document, object.digest));
  auto package = content::parse_content_package(*document);
  if (!package) return std::unexpected(std::move(package).error());
  auto bytes = plugin::store::maintenance::installed_bytes(package->inventory);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  object.bytes = *bytes;
  object.kind = package->type == content::ContentKind::Template ? "template" : "sample";
  object.id = package->id.text();
  object.display_name = package->name;
  object.version = package->version.to_string();
  return {};
}

// Every object in "objects" whose name is an object's, sorted by name; an object is
// current when the inventory's record of its digest names its folder.
Result<std::vector<Object>> read_objects(const PluginPackageStore& store,
                                         const stdfs::path& objects_dir) {
  auto names = store_paths::list_names(objects_dir, kInspectionLimit,
                                       "package store exceeds the maintenance inspection limit");
  if (!names) return std::unexpected(std::move(names).error());
  std::vector<Object> objects;
  for (const std::string& raw : *names) {
    const std::string name = base::repair_utf8(raw);
    const auto identity = plugin::store::maintenance::object_identity(name);
    if (!identity) continue;
    const stdfs::path path = objects_dir / name;
    QEL_TRY(plugin::local::inspect_path(path, true));
    Object object;
    object.name = name;
    object.digest = std::string(identity->first);
    QEL_TRY(read_object_details(path, object));
    auto record = store.inventory_record(object.digest);
    if (!record) return std::unexpected(std::move(record).error());
    object.current = *record && (*record)->directory == identity->second;
    objects.push_back(std::move(object));
  }
  std::ranges::sort(objects, {}, &Object::name);
  return objects;
}

// Every pin is looked at before anything is removed: a pin that cannot be looked at
// may be there, so it stops the run while nothing is removed yet, not halfway.
Result<std::set<std::string>> read_pins(const stdfs::path& root, const std::vector<Object>& objects,
                                        std::optional<std::string_view> digest) {
  std::set<std::string> pinned;
  for (const Object& object : objects) {
    if (digest && object.digest != *digest) continue;
    auto pin = base::fs::status_if_present(root / store_paths::kPins / object.digest, true);
    if (!pin) return std::unexpected(std::move(pin).error());
    if (*pin) pinned.insert(object.digest);
  }
  return pinned;
}

// Deletes what an interrupted run left in "trash", counting each deletion against
// `remaining`; an entry whose lease is held or missing stays.
Status clear_trash(const HeldFolders& folders, const StoreDirs& dirs, std::uint32_t limit,
                   std::uint32_t& remaining, PackageMaintenanceReport& report) {
  // Only the first `limit` entries are examined, whether they can be removed or not.
  auto trash = store_paths::list_names(dirs.trash, limit, std::nullopt);
  if (!trash) return std::unexpected(std::move(trash).error());
  for (const std::string& name : *trash) {
    if (remaining == 0) break;
    if (!base::valid_utf8(name) || !plugin::store::maintenance::object_identity(name)) continue;
    auto leftover_lease = plugin::store::maintenance::exclusive_object_lease(
        folders.leases.get(), name, dirs.leases / name);
    if (!leftover_lease) return std::unexpected(std::move(leftover_lease).error());
    if (leftover_lease->state != ObjectLease::State::Taken) continue;
    QEL_TRY(plugin::local::inspect_entry_at(folders.trash.get(), name, true, dirs.trash / name));
    QEL_TRY(base::fs::remove_tree_at(folders.trash.get(), name, dirs.trash / name));
    leftover_lease->guard.reset();
    QEL_TRY(base::fs::remove_at(folders.leases.get(), name));
    report.removed.push_back(name);
    --remaining;
  }
  return {};
}

// What keeps `object`, apart from its lease.
std::vector<std::string> retained_by(const Object& object, const PackageReferences& refs,
                                     const std::set<std::string>& pinned,
                                     const std::vector<const Object*>& current_plugins) {
  std::vector<std::string> reasons;
  if (object.current && refs.lock_digests.contains(object.digest))
    reasons.push_back("project_lock");
  if (refs.environment_roots.contains(object.name)) reasons.push_back("prepared_environment");
  if (object.current && needed_by_requirements(object, refs.requirements))
    reasons.push_back("project_requirements");
  if (pinned.contains(object.digest)) reasons.push_back("pin");
  if (object.current && object.plugin &&
      std::ranges::any_of(current_plugins, [&](const Object* other) {
        return plugin::store::maintenance::depends_on(*other, object);
      }))
    reasons.push_back("package_dependency");
  return reasons;
}

// Moves `object` to "trash", drops its record when current, then deletes it and its
// lease file, the lease released first.
Status remove_object(const HeldFolders& folders, const StoreDirs& dirs, const Object& object,
                     ObjectLease& lease) {
  QEL_TRY(plugin::local::inspect_entry_at(folders.objects.get(), object.name, true,
                                          dirs.objects / object.name));
  // A mount inside the object stops its removal here, while the object and its
  // record are as they were, rather than in "trash" after its record is gone.
  QEL_TRY(base::fs::check_removable_tree_at(folders.objects.get(), object.name,
                                            dirs.objects / object.name));
  QEL_TRY(base::fs::rename_noreplace(folders.objects.get(), object.name, folders.trash.get(),
                                     object.name));
  if (object.current)
    QEL_TRY(base::fs::remove_at(folders.inventory.get(), object.digest + ".json"));
  QEL_TRY(base::fs::remove_tree_at(folders.trash.get(), object.name, dirs.trash / object.name));
  lease.guard.reset();
  return base::fs::remove_at(folders.leases.get(), object.name);
}

}  // namespace

Status PluginPackageStore::pin(std::string_view digest, bool retain) const {
  auto lease = operation_lease(true);
  if (!lease) return std::unexpected(std::move(lease).error());
  auto record = inventory_record(digest);
  if (!record) return std::unexpected(std::move(record).error());
  const stdfs::path path = root_ / store_paths::kPins / std::string(digest);
  auto present = base::fs::status_if_present(path, false);
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) {
    if (!retain) return {};
    if (!*record) return std::unexpected(invalid("only installed packages can be pinned."));
    return plugin::store::write_new(path, "", base::fs::private_file_mode);
  }
  QEL_TRY(plugin::local::inspect_path(path, false));
  if (retain) return {};
  return unlink_in(path.parent_path(), path.filename().native());
}

Result<PackageMaintenanceReport> PluginPackageStore::maintain(
    std::optional<std::string_view> digest, bool apply, std::uint32_t limit,
    const std::function<Result<PackageReferences>()>& references) const {
  auto lease = operation_lease(true);
  if (!lease) return std::unexpected(std::move(lease).error());
  if (limit < 1 || limit > 256 || (digest && !base::is_sha256_hex(*digest)))
    return std::unexpected(
        invalid("expected a package digest and maintenance limit from 1 to 256"));
  auto refs = references();
  if (!refs) return std::unexpected(std::move(refs).error());

  const StoreDirs dirs{root_ / store_paths::kObjects, root_ / store_paths::kLeases,
                       root_ / store_paths::kTrash};
  auto folders = hold_folders(root_);
  if (!folders) return std::unexpected(std::move(folders).error());
  auto objects = read_objects(*this, dirs.objects);
  if (!objects) return std::unexpected(std::move(objects).error());
  auto pinned = read_pins(root_, *objects, digest);
  if (!pinned) return std::unexpected(std::move(pinned).error());

  PackageMaintenanceReport report;
  std::uint32_t remaining = limit;
  if (apply && !digest) QEL_TRY(clear_trash(*folders, dirs, limit, remaining, report));

  std::vector<const Object*> current_plugins;
  for (const Object& o : *objects)
    if (o.current && o.plugin) current_plugins.push_back(&o);

  for (const Object& object : *objects) {
    if (digest && object.digest != *digest) continue;
    PackageMaintenanceEntry entry{
        object.name,    object.display_name, object.id,
        object.version, object.kind,         object.current,
        object.digest,  object.bytes,        retained_by(object, *refs, *pinned, current_plugins)};
    auto object_lease = plugin::store::maintenance::exclusive_object_lease(
        folders->leases.get(), object.name, dirs.leases / object.name);
    if (!object_lease) return std::unexpected(std::move(object_lease).error());
    if (object_lease->state == ObjectLease::State::Held) entry.retained_by.push_back("active_host");
    if (object_lease->state == ObjectLease::State::NoLeaseFile)
      entry.retained_by.push_back("legacy_object");

    if (entry.retained_by.empty()) {
      auto sum = validation::add_size(report.reclaimable_bytes, object.bytes);
      if (!sum) return std::unexpected(std::move(sum).error());
      report.reclaimable_bytes = *sum;
      if (apply && remaining > 0) {
        QEL_TRY(remove_object(*folders, dirs, object, *object_lease));
        report.removed.push_back(object.name);
        --remaining;
      }
    }
    report.objects.push_back(std::move(entry));
  }
  if (apply && digest && report.removed.empty())
    return std::unexpected(
        invalid("package is missing or retained; inspect the removal plan for details"));
  return report;
}

}  // namespace qel::distribution
