/*
 * Decodes a plugin artifact document and decides whether it fits a given plugin manifest and
 * engine build. Parsing accepts a document only after its own fields agree: identifiers, targets
 * and dependencies first, then the file inventory, then modules and mounts, which are looked up in
 * the tables the inventory check built. Compatibility is a separate, later step because it needs
 * the manifest and the build as well; it does not repeat the structural checks.
 */
#include "qel/distribution/plugin/artifact.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "qel/base/decode.hpp"
#include "qel/base/folded.hpp"
#include "qel/base/sorted_texts.hpp"
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "sha256_digits.hpp"

namespace qel::distribution::plugin {

namespace {

constexpr std::size_t kMaxPackageDependencies = 256;
constexpr std::size_t kMaxModuleFiles = 256;
constexpr std::size_t kMaxInventory = 65'536;
constexpr std::size_t kSourceRevisionDigits = 40;
constexpr std::uint32_t kModeFile = 0644;
constexpr std::uint32_t kModeExecutable = 0755;

// The first path segments an installed package must never own: they would shadow
// the files that identify an engine build or installation.
constexpr std::array<std::string_view, 3> kReserved = {".qel-launcher", "qelbuildmanifest.json",
                                                       "qelinstallation.json"};

// Paths up to ASCII case, in the spelling the inventory gives (views into it). The
// files are sorted before the entries are checked: an entry repeats an earlier path
// exactly when it is the first repeat.
struct Tables {
  // The tables hold views of the entries' paths, so the inventory must outlive them and stay
  // unchanged.
  explicit Tables(std::span<const distribution::model::FileEntry> entries)
      : inventory(entries), files(validation::paths(entries)) {}

  std::span<const distribution::model::FileEntry> inventory;
  base::SortedTexts<base::Folding::Ascii> files;
  base::detail::FoldedSet directories;
};

Result<Tables> check_inventory(const std::vector<distribution::model::FileEntry>& inventory) {
  QEL_TRY(validation::require(!inventory.empty() && inventory.size() <= kMaxInventory,
                              "invalid file inventory size"));
  Tables tables(inventory);
  std::string_view last_directory;
  std::uint64_t total = 0;
  for (std::size_t position = 0; position < inventory.size(); ++position) {
    const distribution::model::FileEntry& entry = inventory[position];
    QEL_TRY(validation::relative_path(entry.path));
    auto sum = validation::add_size(total, entry.size);
    if (!sum) return std::unexpected(std::move(sum.error()));
    total = *sum;
    QEL_TRY(validation::require(validation::hex(entry.sha256, detail::kSha256Digits) &&
                                    (entry.mode == kModeFile || entry.mode == kModeExecutable),
                                "invalid inventory record"));
    const std::string_view path = entry.path;
    // Only the first segment is tested, whole and without regard to case: "QelInstallation.json"
    // is refused, "docs/qelinstallation.json" is not. A path without a slash is its own first
    // segment, as find then returns npos.
    const std::string_view first = path.substr(0, path.find('/'));
    const bool reserved = std::ranges::any_of(kReserved, [&](std::string_view name) {
      return base::detail::FoldedEqual{}(name, first);
    });
    // With the paths "a", "b" and "A" the first repeat is at position 2, so the third entry is
    // refused.
    if (reserved || tables.files.first_repeat() == position) {
      return std::unexpected(invalid("reserved path or overlapping file ownership"));
    }
    // The directories are gathered here from the file paths. "Data/x" together with "data/y" is
    // refused, as the two names would be one directory on a disk that ignores case.
    if (!base::detail::enter_directories(path, tables.directories, last_directory))
      return std::unexpected(invalid("case-colliding directory names"));
  }
  // This waits for the end of the loop, since a later entry may still add a directory: a file
  // "lib" conflicts with "lib/a.so" whichever comes first, and so does a file "LIB".
  for (std::string_view directory : tables.directories) {
    QEL_TRY(validation::require(!tables.files.find(directory), "file/directory path conflict"));
  }
  return tables;
}

// Whether the inventory has the file `path` in exactly this spelling.
bool spelt(const Tables& tables, std::string_view path) {
  // The lookup ignores case, so a hit is compared again byte for byte: with "bin/Foo.so" in the
  // inventory, "bin/foo.so" is found but does not count.
  const auto found = tables.files.find(path);
  return found && tables.inventory[*found].path == path;
}

// Whether `table` has `path` in exactly this spelling.
bool spelt(const base::detail::FoldedSet& table, std::string_view path) {
  const auto found = table.find(path);
  return found != table.end() && *found == path;
}

Status validate_artifact(const PluginArtifact& a) {
  QEL_TRY(validation::require(a.schema_version == 1, "unsupported plugin schema version"));
  QEL_TRY(validation::identifier(a.package));
  QEL_TRY(validation::identifier(a.artifact));
  QEL_TRY(validation::identifier(a.plugin_build));
  QEL_TRY(validation::require(validation::hex(a.source_revision, kSourceRevisionDigits),
                              "invalid plugin source revision"));
  QEL_TRY(a.native.validate());
  QEL_TRY(validation::target(a.plugin_manifest));
  QEL_TRY(validation::target(a.archive.target));
  QEL_TRY(validation::require(validation::ascii_lower(a.plugin_manifest.path) !=
                                  validation::ascii_lower(a.archive.target.path),
                              "manifest and archive targets collide"));

  QEL_TRY(items(a.dependencies, 0, kMaxPackageDependencies));
  // Seeding the set with the artifact's own package makes a dependency on itself fail the
  // insertion just as a repeated one does.
  std::set<std::string_view> packages{a.package};
  for (const PackageDependency& dependency : a.dependencies) {
    QEL_TRY(validation::identifier(dependency.package));
    QEL_TRY(dependency.version.validate());
    QEL_TRY(validation::require(packages.insert(dependency.package).second,
                                "duplicate or self package dependency"));
  }

  QEL_TRY(mounts(a.resources));
  auto tables = check_inventory(a.inventory);
  if (!tables) return std::unexpected(std::move(tables.error()));

  QEL_TRY(items(a.modules, 0, kMaxModuleFiles));
  std::set<std::string_view> module_ids;
  std::set<std::string_view> module_paths;
  for (const ModuleFile& module_file : a.modules) {
    QEL_TRY(name(module_file.id));
    QEL_TRY(validation::relative_path(module_file.path));
    // An id or a path used twice fails its insertion, so no file serves two modules. The path must
    // also match the inventory's spelling exactly.
    const bool owned = module_ids.insert(module_file.id).second &&
                       module_paths.insert(module_file.path).second &&
                       spelt(*tables, module_file.path);
    QEL_TRY(validation::require(owned,
                                "duplicate module or module is missing from its owning artifact"));
  }
  for (const ResourceMount& mount : a.resources) {
    // The table knows only directories that appear in the path of an inventory file, so an empty
    // directory cannot be mounted.
    QEL_TRY(validation::require(spelt(tables->directories, mount.source),
                                "mount directory is missing from its owning artifact"));
  }
  return {};
}

}  // namespace

Status NativeCompatibility::validate() const {
  QEL_TRY(validation::identifier(engine_build));
  return validation::identifier(abi);
}

Status NativeCompatibility::check_build(const distribution::model::BuildManifest& build) const {
  // All five fields must be equal; there is no notion of a compatible range, so an artifact for
  // another configuration is refused even on the same platform.
  const bool fits = engine_build == build.build_id && abi == build.abi.id &&
                    platform == build.platform && architecture == build.architecture &&
                    configuration == build.configuration;
  return validation::require(fits,
                             "native plugin artifact does not match Engine build, ABI and target");
}

Result<PluginArtifact> parse_plugin_artifact(std::string_view bytes) {
  // validate_artifact runs as part of decoding, so a caller receives either a checked artifact or
  // an error.
  return base::decode::checked<PluginArtifact>(bytes, cap::plugin_artifact, validate_artifact);
}

Status PluginArtifact::check_compatibility(const PluginManifest& manifest,
                                           const distribution::model::BuildManifest& build) const {
  QEL_TRY(validation::require(plugin == manifest.id && version == manifest.version,
                              "artifact belongs to a different plugin or logical version"));
  QEL_TRY(manifest.check_build(build));
  QEL_TRY(native.check_build(build));
  // The check runs one way: the artifact may not supply more than the manifest declares, but a
  // declared module it leaves out is not an error here.
  for (const ModuleFile& module_file : modules) {
    const bool declared = std::ranges::any_of(
        manifest.modules, [&](const PluginModule& m) { return m.id == module_file.id; });
    if (!declared)
      return std::unexpected(invalid("artifact supplies undeclared module " + module_file.id));
  }
  for (const ResourceMount& mount : resources) {
    if (std::ranges::find(manifest.resources, mount) == manifest.resources.end()) {
      return std::unexpected(invalid("artifact supplies undeclared resource mount " + mount.id));
    }
  }
  return {};
}

}  // namespace qel::distribution::plugin
