// Pins and maintenance, both under the exclusive operation lease, so no package
// operation of any process runs meanwhile. Removal goes through "trash": an object
// moved there is invisible to installation and verification, and a leftover of an
// interrupted run is deleted by the next applied run.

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

namespace plugin::store {

std::string to_json(const PackageMaintenanceReport& report) {
  return base::record::compact(report);
}

}  // namespace plugin::store

namespace plugin::store::maintenance {

Result<std::optional<LeaseGuard>> exclusive_object_lease(const stdfs::path& path) {
  // The store alone creates and deletes lease files, and never while maintenance holds
  // the exclusive operation lease, so a file present now is still there at the open,
  // which therefore never creates one.
  auto present = base::fs::status_if_present(path, false);
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) return std::nullopt;
  auto parent = base::fs::open_directory(path.parent_path(), true);
  if (!parent) return std::unexpected(std::move(parent).error());
  auto lock = base::fs::FileLock::acquire_at(parent->get(), path.filename().native(),
                                             base::fs::FileLock::Mode::Exclusive);
  if (!lock) {
    if (lock.error().io_code() == std::errc::resource_unavailable_try_again) return std::nullopt;
    return std::unexpected(base::IoError::at(lock.error().io_code(), path));
  }
  return std::optional<LeaseGuard>(std::move(*lock));
}

bool depends_on(const Object& a, const Object& b) {
  if (!a.plugin || !b.plugin || !a.current || a.name == b.name) return false;
  const PluginArtifact& from = a.plugin->artifact;
  const PluginArtifact& to = b.plugin->artifact;
  if (!(from.native == to.native)) return false;
  for (const PackageDependency& d : from.dependencies)
    if (d.package == to.package && d.version.matches(to.version)) return true;
  for (const PluginDependency& d : a.plugin->manifest.dependencies)
    if (d.mode != DependencyMode::Incompatible && d.plugin == to.plugin && d.version.matches(to.version))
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

Status remove_tree_in(const stdfs::path& directory, const std::string& name) {
  auto dir = base::fs::open_directory(directory);
  if (!dir) return std::unexpected(std::move(dir).error());
  return base::fs::remove_tree_at(dir->get(), name, directory / name);
}

bool needed_by_requirements(const Object& object, const std::vector<plugin::ProjectPluginRequirements>& all) {
  if (!object.plugin) return false;
  const plugin::PluginManifest& manifest = object.plugin->manifest;
  for (const plugin::ProjectPluginRequirements& requirements : all) {
    for (const plugin::PluginDependency& d : requirements.plugins)
      if (d.mode == plugin::DependencyMode::Required && d.plugin == manifest.id && d.version.matches(manifest.version))
        return true;
    for (const std::string& capability : requirements.required_capabilities)
      for (const plugin::Capability& provided : manifest.capabilities)
        if (provided.id == capability) return true;
  }
  return false;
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
    return plugin::store::write_new(path, "");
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
    return std::unexpected(invalid("expected a package digest and maintenance limit from 1 to 256"));
  auto refs = references();
  if (!refs) return std::unexpected(std::move(refs).error());

  const stdfs::path objects_dir = root_ / store_paths::kObjects;
  const stdfs::path leases_dir = root_ / store_paths::kLeases;
  const stdfs::path trash_dir = root_ / store_paths::kTrash;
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
    } else {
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
    }
    auto record = inventory_record(object.digest);
    if (!record) return std::unexpected(std::move(record).error());
    object.current = *record && (*record)->directory == identity->second;
    objects.push_back(std::move(object));
  }
  std::ranges::sort(objects, {}, &Object::name);

  // Every pin is looked at before anything is removed: a pin that cannot be looked at
  // may be there, so it stops the run while nothing is removed yet, not halfway.
  std::set<std::string> pinned;
  for (const Object& object : objects) {
    if (digest && object.digest != *digest) continue;
    auto pin = base::fs::status_if_present(root_ / store_paths::kPins / object.digest, true);
    if (!pin) return std::unexpected(std::move(pin).error());
    if (*pin) pinned.insert(object.digest);
  }

  PackageMaintenanceReport report;
  std::uint32_t remaining = limit;
  if (apply && !digest) {
    // Only the first `limit` entries are examined, whether they can be removed or not.
    auto trash = store_paths::list_names(trash_dir, limit, std::nullopt);
    if (!trash) return std::unexpected(std::move(trash).error());
    for (const std::string& name : *trash) {
      if (remaining == 0) break;
      if (!base::valid_utf8(name) || !plugin::store::maintenance::object_identity(name)) continue;
      auto leftover_lease = plugin::store::maintenance::exclusive_object_lease(leases_dir / name);
      if (!leftover_lease) return std::unexpected(std::move(leftover_lease).error());
      if (!*leftover_lease) continue;
      QEL_TRY(plugin::local::inspect_path(trash_dir / name, true));
      QEL_TRY(remove_tree_in(trash_dir, name));
      leftover_lease->reset();
      QEL_TRY(unlink_in(leases_dir, name));
      report.removed.push_back(name);
      --remaining;
    }
  }

  std::vector<const Object*> current_plugins;
  for (const Object& o : objects)
    if (o.current && o.plugin) current_plugins.push_back(&o);

  for (const Object& object : objects) {
    if (digest && object.digest != *digest) continue;
    PackageMaintenanceEntry entry{object.name, object.display_name, object.id,     object.version,
                                  object.kind, object.current,      object.digest, object.bytes,
                                  {}};
    if (object.current && refs->lock_digests.contains(object.digest)) entry.retained_by.push_back("project_lock");
    if (refs->environment_roots.contains(object.name)) entry.retained_by.push_back("prepared_environment");
    if (object.current && needed_by_requirements(object, refs->requirements))
      entry.retained_by.push_back("project_requirements");
    if (pinned.contains(object.digest)) entry.retained_by.push_back("pin");
    if (object.current && object.plugin &&
        std::ranges::any_of(current_plugins, [&](const Object* other) {
          return plugin::store::maintenance::depends_on(*other, object);
        }))
      entry.retained_by.push_back("package_dependency");
    const stdfs::path lease_path = leases_dir / object.name;
    auto object_lease = plugin::store::maintenance::exclusive_object_lease(lease_path);
    if (!object_lease) return std::unexpected(std::move(object_lease).error());
    if (!*object_lease) {
      auto lease_file = base::fs::status_if_present(lease_path, true);
      if (!lease_file) return std::unexpected(std::move(lease_file).error());
      entry.retained_by.push_back(*lease_file ? "active_host" : "legacy_object");
    }

    if (entry.retained_by.empty()) {
      auto sum = validation::add_size(report.reclaimable_bytes, object.bytes);
      if (!sum) return std::unexpected(std::move(sum).error());
      report.reclaimable_bytes = *sum;
      if (apply && remaining > 0) {
        QEL_TRY(plugin::local::inspect_path(objects_dir / object.name, true));
        auto from = base::fs::open_directory(objects_dir, true);
        if (!from) return std::unexpected(std::move(from).error());
        // A mount inside the object stops its removal here, while the object and its
        // record are as they were, rather than in "trash" after its record is gone.
        QEL_TRY(
            base::fs::check_removable_tree_at(from->get(), object.name, objects_dir / object.name));
        auto to = base::fs::open_directory(trash_dir, true);
        if (!to) return std::unexpected(std::move(to).error());
        QEL_TRY(base::fs::rename_noreplace(from->get(), object.name, to->get(), object.name));
        if (object.current) QEL_TRY(unlink_in(root_ / store_paths::kInventory, object.digest + ".json"));
        QEL_TRY(remove_tree_in(trash_dir, object.name));
        object_lease->reset();
        QEL_TRY(unlink_in(leases_dir, object.name));
        report.removed.push_back(object.name);
        --remaining;
      }
    }
    report.objects.push_back(std::move(entry));
  }
  if (apply && digest && report.removed.empty())
    return std::unexpected(invalid("package is missing or retained; inspect the removal plan for details"));
  return report;
}

}  // namespace qel::distribution
