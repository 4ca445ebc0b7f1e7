#include "qel/core/project_plugins/indexes.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "qel/core/project/documents.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_store/environment.hpp"
#include "qel/distribution/plugin_store/local.hpp"

namespace qel::core::project_plugins {

namespace fs = std::filesystem;
namespace dfs = base::fs;
using distribution::DistributionError;
using distribution::Provenance;
namespace local = distribution::plugin::local;
namespace plugin = distribution::plugin;

namespace {

// A saved index that cannot be looked at keeps its own error: taken for one never
// prepared, it would send the user to prepare or restore what is already there.
distribution::Result<bool> regular_file_there(const fs::path& path) {
  auto found = base::fs::status_if_present(path, false);
  if (!found) return std::unexpected(std::move(found).error());
  return *found && S_ISREG((*found)->st_mode);
}

distribution::Result<local::PluginEnvironmentIndex> read_index(const fs::path& path) {
  auto bytes = local::read_plugin_project_document(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return local::parse_plugin_environment(*bytes);
}

// The managed index is true when every package of the resolution verifies in the
// store and the index lists exactly their roots, in the resolution's order.
distribution::Status check_managed(const fs::path& data, const fs::path& path,
                                   const plugin::PluginResolution& resolution,
                                   const distribution::model::BuildManifest& build,
                                   const base::Spread& spread) {
  QEL_TRY_ASSIGN(const bool there, regular_file_there(path));
  if (!there)
    return std::unexpected(
        DistributionError::invalid("restore the locked packages for this project before launch"));
  auto stored = read_index(path);
  if (!stored) return std::unexpected(std::move(stored).error());
  auto store = project_packages::package_store(data);
  if (!store) return std::unexpected(std::move(store).error());
  using Verified = distribution::Result<fs::path>;
  const auto verify = [&](const plugin::LockedArtifact& artifact) -> Verified {
    const plugin::LockedPlugin* owner = nullptr;
    for (const plugin::LockedPlugin& locked : resolution.plugins)
      if (locked.id == artifact.plugin) {
        owner = &locked;
        break;
      }
    if (!owner) return std::unexpected(DistributionError::invalid("locked package has no owning plugin"));
    auto root = store->verify(artifact, owner->version, build);
    if (!root) return std::unexpected(std::move(root).error());
    if (!*root)
      return std::unexpected(DistributionError::invalid("package " + artifact.artifact +
                                                        " is not present in the verified store"));
    return std::move(**root);
  };
  // Every package hashes its files: the packages are verified at once, then taken in
  // the resolution's order, so the first failure is the one reading them in turn
  // meets. After a failure nothing more is started; what was left is verified here
  // when it is reached.
  const auto& artifacts = resolution.artifacts;
  base::MadeAhead<Verified> verified(
      artifacts.size(), spread, [&](std::size_t i) { return verify(artifacts[i]); },
      [](const Verified& done) { return done.has_value(); });
  std::vector<fs::path> roots;
  roots.reserve(artifacts.size());
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    Verified root = verified.take(i);
    if (!root) return std::unexpected(std::move(root).error());
    roots.push_back(std::move(*root));
  }
  auto expected = make_index(roots);
  if (!expected) return std::unexpected(std::move(expected).error());
  if (expected->roots != stored->roots)
    return std::unexpected(DistributionError::invalid(
        "prepared environment differs from the installed package roots; restore it again"));
  return {};
}

}  // namespace

fs::path managed_index(const fs::path& data, const project::ProjectManifest& manifest,
                       std::string_view lock_bytes) {
  return data / "plugin-environments" / manifest.id / (base::sha256_hex(lock_bytes) + ".json");
}

distribution::Result<local::PluginEnvironmentIndex> make_index(std::span<const fs::path> roots) {
  local::PluginEnvironmentIndex index;
  index.schema_version = 1;
  for (const fs::path& root : roots) {
    if (!base::valid_utf8(root.native()))
      return std::unexpected(DistributionError::invalid("package root is not Unicode"));
    index.roots.push_back(root.native());
  }
  return index;
}

distribution::Result<const plugin::PluginResolution*> resolution(
    const plugin::PluginLock& lock, const distribution::model::BuildManifest& build) {
  for (const plugin::PluginResolution& candidate : lock.resolutions)
    if (candidate.native.check_build(build)) return &candidate;
  return std::unexpected(
      DistributionError::invalid("project lock has no resolution for this Engine installation"));
}

distribution::Result<fs::path> launch_index(const fs::path& data, const project::ProjectManifest& manifest,
                                            const fs::path& binary_dir, const base::Spread& spread) {
  auto files = project_packages::project_files(manifest);
  if (!files) return std::unexpected(std::move(files).error());
  auto lock_bytes = local::read_plugin_project_document(files->lock);
  if (!lock_bytes) {
    // The bare system text would name neither the file nor what to do about it.
    if (lock_bytes.error().kind() == DistributionError::Kind::Io &&
        lock_bytes.error().io_code() == std::errc::no_such_file_or_directory)
      return std::unexpected(DistributionError::invalid(
          "the plugin lock " + files->lock.string() +
          " does not exist; resolve this project's plugin packages before launch"));
    return std::unexpected(std::move(lock_bytes).error());
  }
  auto lock = plugin::parse_plugin_lock(*lock_bytes);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto requirements = local::read_plugin_project_document(files->requirements);
  if (!requirements) return std::unexpected(std::move(requirements).error());
  if (auto fresh = lock->check_requirements(*requirements); !fresh)
    return std::unexpected(std::move(fresh).error());
  auto build = project_packages::read_installed_build(binary_dir);
  if (!build) return std::unexpected(std::move(build).error());
  auto selected = resolution(*lock, *build);
  if (!selected) return std::unexpected(std::move(selected).error());

  bool trusted = false;
  for (const plugin::LockedArtifact& artifact : (*selected)->artifacts)
    trusted = trusted || artifact.provenance.mode == Provenance::TrustedTuf;
  if (trusted) {
    fs::path path = managed_index(data, manifest, *lock_bytes);
    if (auto checked = check_managed(data, path, **selected, *build, spread); !checked)
      return std::unexpected(std::move(checked).error());
    return path;
  }

  fs::path path = saved_index(data, manifest);
  QEL_TRY_ASSIGN(const bool there, regular_file_there(path));
  if (!there)
    return std::unexpected(
        DistributionError::invalid("prepare the exact local plugin environment before launch"));
  if (auto checked = validate(manifest, binary_dir, path); !checked)
    return std::unexpected(std::move(checked).error());
  return path;
}

namespace {

// Adds the object names an index lists as package roots: the last component of every
// root whose parent folder is named "objects".
void add_prepared_objects(const local::PluginEnvironmentIndex& index, std::set<std::string>& objects) {
  for (const std::string& text : index.roots) {
    fs::path root(text);
    if (!root.has_filename()) root = root.parent_path();
    if (root.parent_path().filename() != "objects") continue;
    const std::string name = root.filename().native();
    if (!name.empty() && base::valid_utf8(name)) objects.insert(name);
  }
}

// A link where the environments are kept says nothing of the indexes it stands for (a folder on a disk not mounted, behind a
// link that dangles or loops, or one that works): the collection refuses it with its
// path, so that maintenance never removes a package such an index keeps.
DistributionError not_a_folder(const fs::path& path) {
  return DistributionError::invalid("plugin path crosses a link or non-directory: " + path.string());
}

// The listing of the folder `name` inside `dirfd` (at `path`), never through a link;
// `std::nullopt` when nothing is there, or a file that can hold no index.
distribution::Result<std::optional<dfs::DirectoryListing>> open_listing(int dirfd, const std::string& name,
                                                                        const fs::path& path) {
  auto st = dfs::status_at(dirfd, name);
  if (!st) {
    if (dfs::absent(st.error().io_code())) return std::nullopt;
    return std::unexpected(base::fs::at_path(std::move(st).error(), path));
  }
  if (S_ISLNK(st->st_mode)) return std::unexpected(not_a_folder(path));
  // A file there holds no index.
  if (!S_ISDIR(st->st_mode)) return std::nullopt;
  // Opened without following a link: one swapped in since the look fails here.
  auto dir = dfs::open_directory_at(dirfd, name);
  if (!dir) return std::unexpected(base::fs::at_path(std::move(dir).error(), path));
  auto listing = dfs::DirectoryListing::of(std::move(*dir));
  if (!listing) return std::unexpected(base::fs::at_path(std::move(listing).error(), path));
  return std::optional<dfs::DirectoryListing>(std::move(*listing));
}

// What an entry is, itself rather than what a link points at.
distribution::Result<dfs::EntryKind> kind_of(const dfs::DirectoryListing& listing, const dfs::DirectoryEntry& entry,
                                             const fs::path& path) {
  if (entry.kind != dfs::EntryKind::Unknown) return entry.kind;
  auto st = dfs::status_at(listing.fd(), entry.name);
  if (!st) return std::unexpected(base::fs::at_path(std::move(st).error(), path));
  if (S_ISDIR(st->st_mode)) return dfs::EntryKind::Directory;
  if (S_ISLNK(st->st_mode)) return dfs::EntryKind::Link;
  return dfs::EntryKind::Other;
}

distribution::Status collect_index(const fs::path& path, std::set<std::string>& objects) {
  auto index = read_index(path);
  if (!index) return std::unexpected(std::move(index).error());
  add_prepared_objects(*index, objects);
  return {};
}

}  // namespace

distribution::Result<plugin::store::PackageReferences> package_references(
    const fs::path& data, std::span<const storage::ProjectRecord> projects) {
  plugin::store::PackageReferences references;
  std::map<std::string, std::string> current_index;  // project id -> managed index name
  for (const storage::ProjectRecord& record : projects) {
    auto manifest = project::read(record.manifest_path);
    if (!manifest)
      return std::unexpected(DistributionError::invalid("cannot inspect registered project " + record.id +
                                                        ": " + manifest.error().display()));
    if (manifest->id != record.id)
      return std::unexpected(
          DistributionError::invalid("registered project identity changed during package maintenance"));
    if (!manifest->plugin_requirements) continue;
    auto files = project_packages::project_files(*manifest);
    if (!files) return std::unexpected(std::move(files).error());
    auto requirement_bytes = local::read_plugin_project_document(files->requirements);
    if (!requirement_bytes) return std::unexpected(std::move(requirement_bytes).error());
    auto requirements = plugin::parse_plugin_requirements(*requirement_bytes);
    if (!requirements) return std::unexpected(std::move(requirements).error());
    auto lock_bytes = project_packages::read_optional(files->lock);
    if (!lock_bytes) return std::unexpected(std::move(lock_bytes).error());
    if (!*lock_bytes) {
      references.requirements.push_back(std::move(*requirements));
      continue;
    }
    auto lock = plugin::parse_plugin_lock(**lock_bytes);
    if (!lock) return std::unexpected(std::move(lock).error());
    for (const plugin::PluginResolution& r : lock->resolutions)
      for (const plugin::LockedArtifact& artifact : r.artifacts)
        if (artifact.provenance.mode == Provenance::TrustedTuf)
          references.lock_digests.insert(artifact.manifest.sha256);
    if (!lock->check_requirements(*requirement_bytes))
      references.requirements.push_back(std::move(*requirements));
    current_index[record.id] = base::sha256_hex(**lock_bytes) + ".json";
  }

  const fs::path environments = data / "plugin-environments";
  auto data_dir = dfs::open_directory(data, true);
  if (!data_dir) {
    if (dfs::absent(data_dir.error().io_code())) return references;
    return std::unexpected(base::fs::at_path(std::move(data_dir).error(), data));
  }
  auto listing = open_listing(data_dir->get(), "plugin-environments", environments);
  if (!listing) return std::unexpected(std::move(listing).error());
  if (!*listing) return references;
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(base::fs::at_path(std::move(entry).error(), environments));
    if (!*entry) break;
    const std::string name((*entry)->name);
    const fs::path path = environments / name;
    auto kind = kind_of(**listing, **entry, path);
    if (!kind) return std::unexpected(std::move(kind).error());
    // A link named like an index is refused by the reader; any other link may be a
    // project's folder, working or not, and is no absence either.
    if (*kind == dfs::EntryKind::Link && path.extension() != ".json")
      return std::unexpected(not_a_folder(path));
    if (*kind != dfs::EntryKind::Directory) {
      if (path.extension() == ".json")
        if (auto added = collect_index(path, references.environment_roots); !added)
          return std::unexpected(std::move(added).error());
      continue;
    }
    const auto remembered = current_index.find(base::repair_utf8(name));
    auto inner = dfs::open_directory_at((*listing)->fd(), name);
    if (!inner) return std::unexpected(base::fs::at_path(std::move(inner).error(), path));
    auto files = dfs::DirectoryListing::of(std::move(*inner));
    if (!files) return std::unexpected(base::fs::at_path(std::move(files).error(), path));
    for (;;) {
      auto file = files->next();
      if (!file) return std::unexpected(base::fs::at_path(std::move(file).error(), path));
      if (!*file) break;
      const fs::path index = path / std::string((*file)->name);
      const bool wanted = remembered != current_index.end() ? index.filename() == remembered->second
                                                            : index.extension() == ".json";
      if (!wanted) continue;
      if (auto added = collect_index(index, references.environment_roots); !added)
        return std::unexpected(std::move(added).error());
    }
  }
  return references;
}

}  // namespace qel::core::project_plugins
