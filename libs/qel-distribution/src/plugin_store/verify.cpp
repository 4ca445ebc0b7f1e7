// Verification of installed objects against their signed metadata. Nothing here
// writes; every file of an object is hashed.
#include <sys/stat.h>
#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

#include <cstdint>
#include <map>
#include <memory>

#include "qel/base/digest.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "file.hpp"
#include "store_paths.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;
using plugin::store::InstalledObject;

namespace plugin::store {

namespace {

// The names in the directory `path` of a walk: its parent reached from the nearest
// directory the walk already opened, never through a link. Whatever that cannot open
// is listed the plain way, which then gives the answer (or the failure) as always.
Result<std::vector<std::string>> list_walked(const stdfs::path& path, local::CheckedDirectories& checked) {
  // The walk may hold no directory cache, and a path may have no last component; both go straight
  // to the plain listing.
  base::fs::DirectoryCache* opened = checked.opened();
  if (opened != nullptr && path.has_filename()) {
    if (const auto relative = local::detail::relative_parent(path))
      if (auto parent = opened->open(*relative)) {
        auto names = store_paths::list_names_at(*parent, path.filename().native(), SIZE_MAX, std::nullopt);
        // A failed listing is dropped here on purpose of the fallback: the plain listing below
        // runs again and its result is the one reported.
        if (names) return names;
      }
  }
  return store_paths::list_names(path, SIZE_MAX, std::nullopt);
}

// `recovery::verify_file` of a file of a walk, opened from its parent as the walk holds
// it, so that a directory on the way swapped after the path check is not gone through.
// A parent the walk cannot open is left to the plain open, which then gives the answer.
Status verify_walked(const stdfs::path& file, const distribution::model::FileEntry& entry,
                     local::CheckedDirectories& checked) {
  // Unlike list_walked, once the parent is open the result is final, failure included; the plain
  // open serves only when no parent could be had from the walk.
  base::fs::DirectoryCache* opened = checked.opened();
  if (opened != nullptr && file.has_filename())
    if (const auto relative = local::detail::relative_parent(file))
      if (auto parent = opened->open(*relative))
        return recovery::verify_file_at(*parent, file.filename().native(), file, entry);
  return recovery::verify_file(file, entry);
}

}  // namespace

// For callers with no walk of their own; the directories examined are remembered for this one
// call.
Status verify_installed_inventory(const stdfs::path& root, const std::vector<distribution::model::FileEntry>& inventory,
                                  const std::vector<std::string>& metadata) {
  local::CheckedDirectories checked;
  return verify_installed_inventory(root, inventory, metadata, checked);
}

// Requires the tree to match the lists exactly, in three passes: hash each inventory file, add the
// directories those files imply, then walk the disk and strike off what is found. An entry not
// expected fails at once, and an expectation left over fails at the end. Files in `metadata` are
// only checked for presence and kind here, so callers must have verified their bytes already.
Status verify_installed_inventory(const stdfs::path& root, const std::vector<distribution::model::FileEntry>& inventory,
                                  const std::vector<std::string>& metadata, local::CheckedDirectories& checked) {
  // Every path below lies in one tree: its ancestors are examined once for the walk,
  // not once per file.
  std::map<std::string, bool> expected;  // relative path -> is a directory
  for (const std::string& path : metadata) expected.emplace(path, false);
  for (const distribution::model::FileEntry& entry : inventory) {
    const stdfs::path file = root / entry.path;
    QEL_TRY(local::inspect_path(file, false, checked));
    QEL_TRY(verify_walked(file, entry, checked));
    // A path that is already expected is refused, whether it repeats a metadata file or another
    // inventory entry.
    if (!expected.emplace(entry.path, false).second)
      return std::unexpected(invalid("package inventory overlaps its metadata"));
  }
  std::vector<std::string> files;
  // The paths are copied out first because the next loop adds directories to the same map, and it
  // should start from files only.
  for (const auto& [path, directory] : expected) files.push_back(path);
  for (const std::string& path : files) {
    // Climbs from each file to its topmost directory: for "a/b/c" the slash at 3 gives "a/b", then
    // the slash at 1 gives "a". Stopping at position 0 avoids an empty directory name and keeps
    // `at - 1` from wrapping.
    for (std::size_t at = path.rfind('/'); at != std::string::npos && at > 0; at = path.rfind('/', at - 1)) {
      auto [it, added] = expected.emplace(path.substr(0, at), true);
      // Meeting a directory again is normal, since files share parents. Meeting a file is not:
      // with both "a" and "a/b" listed, "a" would have to be a file and a directory at once.
      if (!added && !it->second) return std::unexpected(invalid("package inventory overlaps a metadata directory"));
    }
  }
  // The empty string stands for the root itself, which is therefore never looked up among the
  // expected paths.
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string relative = std::move(stack.back());
    stack.pop_back();
    auto names = list_walked(relative.empty() ? root : root / relative, checked);
    if (!names) return std::unexpected(std::move(names).error());
    for (const std::string& name : *names) {
      const std::string path = relative.empty() ? name : relative + "/" + name;
      const auto found = expected.find(path);
      // Names on disk can be any bytes, so the path is repaired to valid UTF-8 for the message
      // only; the lookup uses it unchanged.
      if (found == expected.end())
        return std::unexpected(invalid("unlisted path in installed package: " + base::repair_utf8(path)));
      // The kind is copied out before the erase, which invalidates the iterator. Erasing marks the
      // path as found.
      const bool directory = found->second;
      expected.erase(found);
      // The entry must be of the kind the lists call for, and a directory is queued only after it
      // has passed.
      QEL_TRY(local::inspect_path(root / path, directory, checked));
      if (directory) stack.push_back(path);
    }
  }
  if (!expected.empty()) return std::unexpected(invalid("installed package is missing inventory paths"));
  return {};
}

}  // namespace plugin::store

namespace plugin::store::maintenance {

// Compares text, so the digest must be spelled the way sha256_hex writes it. On a mismatch the
// expected digest is what the error carries.
Status check_digest(std::string_view bytes, std::string_view digest) {
  if (base::sha256_hex(bytes) != digest)
    return std::unexpected(DistributionError::integrity(std::string(digest)));
  return {};
}

// Adds up the sizes the inventory states, without looking at the disk. It stops at the first sum
// add_size refuses, and an empty inventory gives 0.
Result<std::uint64_t> installed_bytes(const std::vector<distribution::model::FileEntry>& inventory) {
  std::uint64_t total = 0;
  for (const distribution::model::FileEntry& entry : inventory) {
    auto sum = validation::add_size(total, entry.size);
    if (!sum) return std::unexpected(std::move(sum).error());
    total = *sum;
  }
  return total;
}

// Follows a chain from the digest alone: the digest vouches for the descriptor's bytes, and the
// descriptor for the plugin manifest's. Each document is parsed only after its bytes have matched.
// The inventory files are not read here.
Result<PluginMetadata> read_plugin_metadata(const stdfs::path& object, std::string_view digest) {
  auto descriptor = local::read_bounded(object / kArtifactFile, kDescriptorLimit);
  if (!descriptor) return std::unexpected(std::move(descriptor).error());
  QEL_TRY(check_digest(*descriptor, digest));
  auto artifact = parse_plugin_artifact(*descriptor);
  if (!artifact) return std::unexpected(std::move(artifact).error());
  auto manifest_bytes = local::read_bounded(object / artifact->plugin_manifest.path, kManifestLimit);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes).error());
  QEL_TRY(local::verify_target_bytes(artifact->plugin_manifest, *manifest_bytes));
  auto manifest = parse_plugin_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // Matching bytes do not show that the two documents describe the same plugin, so the id and
  // version are compared as well.
  if (!(manifest->id == artifact->plugin) || !(manifest->version == artifact->version))
    return std::unexpected(DistributionError::integrity(std::string(digest)));
  // Counts just the two documents: 900 and 300 bytes give 1200. The inventory's size comes
  // separately from installed_bytes.
  const std::uint64_t size = descriptor->size() + manifest_bytes->size();
  return PluginMetadata{std::move(*artifact), std::move(*manifest), size};
}

}  // namespace plugin::store::maintenance

Status PluginPackageStore::verify_directory(const stdfs::path& object, const plugin::LockedArtifact& selection,
                                            const plugin::Version& version,
                                            const distribution::model::BuildManifest& build) const {
  plugin::local::CheckedDirectories checked;
  return verify_directory(object, selection, version, build, checked);
}

// Checks an object against a locked selection without consulting its inventory record. It follows
// the same chain as read_plugin_metadata, but also holds the descriptor to the selection and the
// plugin to the given build.
Status PluginPackageStore::verify_directory(const stdfs::path& object, const plugin::LockedArtifact& selection,
                                            const plugin::Version& version,
                                            const distribution::model::BuildManifest& build,
                                            plugin::local::CheckedDirectories& checked) const {
  QEL_TRY(plugin::local::inspect_path(object, true, checked));
  auto descriptor =
      plugin::local::read_bounded(object / plugin::store::kArtifactFile, plugin::store::kDescriptorLimit, checked);
  if (!descriptor) return std::unexpected(std::move(descriptor).error());
  // Despite its name, `selection.manifest` describes the artifact descriptor, not the plugin
  // manifest; its digest is the one that names the object.
  QEL_TRY(plugin::local::verify_target_bytes(selection.manifest, *descriptor));
  auto artifact = plugin::parse_plugin_artifact(*descriptor);
  if (!artifact) return std::unexpected(std::move(artifact).error());
  // The descriptor must name the very plugin, package, artifact and version asked for, so an
  // intact object of another selection is still refused.
  if (!(artifact->plugin == selection.plugin) || artifact->package != selection.package ||
      artifact->artifact != selection.artifact || !(artifact->version == version))
    return std::unexpected(DistributionError::integrity(selection.artifact));
  auto manifest_bytes =
      plugin::local::read_bounded(object / artifact->plugin_manifest.path, plugin::store::kManifestLimit, checked);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes).error());
  QEL_TRY(plugin::local::verify_target_bytes(artifact->plugin_manifest, *manifest_bytes));
  auto manifest = plugin::parse_plugin_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // Done before the inventory is hashed, so an incompatible package fails without reading all its
  // files.
  QEL_TRY(artifact->check_compatibility(*manifest, build));
  return plugin::store::verify_installed_inventory(
      object, artifact->inventory, {std::string(plugin::store::kArtifactFile), artifact->plugin_manifest.path},
      checked);
}

// Gives the object's path when it verifies, nothing when this repository has no receipt for it,
// and an error when the object is there but does not match. It takes no lease itself.
Result<std::optional<stdfs::path>> PluginPackageStore::verify(const plugin::LockedArtifact& selection,
                                                             const plugin::Version& version,
                                                             const distribution::model::BuildManifest& build) const {
  // The record and the object lie in one store: one walk over both.
  plugin::local::CheckedDirectories checked;
  QEL_TRY(store_paths::require_exact_selection(selection));
  auto record = inventory_record(selection.manifest.sha256, checked);
  if (!record) return std::unexpected(std::move(record).error());
  // The same digest may have been recorded for other repositories only; for this selection that
  // counts as not installed.
  if (!*record || !(*record)->repositories.contains(*selection.provenance.repository)) return std::nullopt;
  const stdfs::path object = directory(selection, (*record)->directory);
  QEL_TRY(verify_directory(object, selection, version, build, checked));
  return std::optional<stdfs::path>(object);
}

// Works from the digest alone, so it checks the object's integrity but neither a selection nor
// compatibility with a build. It handles both plugin and content packages.
Status PluginPackageStore::verify_installed_package(std::string_view digest) const {
  // The shared lease is held until the function returns, which keeps maintenance, an exclusive
  // holder, from removing the object while it is being hashed.
  auto lease = operation_lease(false);
  if (!lease) return std::unexpected(std::move(lease).error());
  auto record = inventory_record(digest);
  if (!record) return std::unexpected(std::move(record).error());
  if (!*record || (*record)->repositories.empty())
    return std::unexpected(invalid("Package has no current authenticated installation receipt."));
  const stdfs::path object = root_ / store_paths::kObjects / (std::string(digest) + "-" + (*record)->directory);
  QEL_TRY(plugin::local::inspect_path(object, true));
  // An object without an artifact descriptor is treated as a content package. Only a missing file
  // leads there; any other failure to look at it is returned.
  if (auto artifact = base::fs::status(object / plugin::store::kArtifactFile, false); !artifact) {
    if (artifact.error().io_code() != std::errc::no_such_file_or_directory)
      return std::unexpected(std::move(artifact).error());
    // This reads the inventory record a second time, so the package can turn out to be gone even
    // though it was found above; the empty result is then made an error.
    auto content = installed_content(digest, true);
    if (!content) return std::unexpected(std::move(content).error());
    if (!*content) return std::unexpected(invalid("Package disappeared during verification."));
    return {};
  }
  auto metadata = plugin::store::maintenance::read_plugin_metadata(object, digest);
  if (!metadata) return std::unexpected(std::move(metadata).error());
  return plugin::store::verify_installed_inventory(
      object, metadata->artifact.inventory,
      {std::string(plugin::store::kArtifactFile), metadata->artifact.plugin_manifest.path});
}

Result<std::optional<std::pair<content::ContentPackage, stdfs::path>>> PluginPackageStore::installed_content(
    std::string_view digest) const {
  return installed_content(digest, false);
}

// No record gives an empty result, while a record without repositories is an error. `whole_object`
// decides whether the walk covers the entire object or only its project folder.
Result<std::optional<std::pair<content::ContentPackage, stdfs::path>>> PluginPackageStore::installed_content(
    std::string_view digest, bool whole_object) const {
  auto record = inventory_record(digest);
  if (!record) return std::unexpected(std::move(record).error());
  if (!*record) return std::nullopt;
  if ((*record)->repositories.empty())
    return std::unexpected(invalid("installed content has no authenticated repository receipt"));
  const stdfs::path object = root_ / store_paths::kObjects / (std::string(digest) + "-" + (*record)->directory);
  QEL_TRY(plugin::local::inspect_path(object, true));
  auto bytes = plugin::local::read_bounded(object / plugin::store::kContentFile, plugin::store::kContentDocumentLimit);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The bytes are matched to the digest before parsing, so the inventory used below is the one the
  // digest stands for.
  QEL_TRY(plugin::store::maintenance::check_digest(*bytes, digest));
  auto package = content::parse_content_package(*bytes);
  if (!package) return std::unexpected(std::move(package).error());
  const stdfs::path project = object / "project";
  if (whole_object) {
    // The paths are changed in a copy because the package is returned with its own. Inventory
    // paths are relative to the project folder, so "maps/a.dat" becomes "project/maps/a.dat" for a
    // walk that starts at the object.
    std::vector<distribution::model::FileEntry> inventory = package->inventory;
    for (distribution::model::FileEntry& entry : inventory) entry.path = "project/" + entry.path;
    QEL_TRY(plugin::store::verify_installed_inventory(object, inventory, {std::string(plugin::store::kContentFile)}));
  } else {
    // The walk starts inside the project folder, so entries beside it in the object are not
    // examined and no metadata file is expected.
    QEL_TRY(plugin::store::verify_installed_inventory(project, package->inventory, {}));
  }
  // The path returned is the project folder, not the object that contains it.
  return std::optional(std::pair{std::move(*package), project});
}

}  // namespace qel::distribution
