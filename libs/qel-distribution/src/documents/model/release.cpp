#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "qel/base/decode.hpp"
#include "qel/base/folded.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution {

namespace validation {

namespace {

constexpr std::size_t kMaxList = 128;
constexpr std::size_t kMaxComponents = 128;
constexpr std::size_t kMaxFiles = 100'000;
constexpr std::size_t kMaxBaseline = 128;
constexpr std::size_t kMaxSystemDependency = 256;
constexpr std::size_t kMaxProfiles = 32;
constexpr std::size_t kMaxProfileName = 160;
constexpr std::size_t kMaxProfilePackages = 64;
constexpr std::string_view kRuntime = "runtime";

std::unexpected<DistributionError> fail(std::string_view message) {
  return std::unexpected(invalid(message));
}

// The names the installer itself writes at an installation's root.
bool installer_owned(std::string_view path) {
  const std::string_view first = path.substr(0, path.find('/'));
  return base::detail::FoldedEqual{}(first, ".qel-launcher") ||
         base::detail::FoldedEqual{}(first, "qelInstallation.json");
}

struct Owner {
  const model::Component* component;
  const model::FileEntry* entry;
};

// The file index: inventory paths up to ASCII case, each with its owner. Open
// addressing over one flat table, so that hundreds of thousands of entries cost no
// allocation each and a few bytes beside the manifest.
class FileIndex {
 public:
  explicit FileIndex(std::size_t capacity) {
    std::size_t size = 16;
    while (size < 2 * capacity) size <<= 1;
    slots_.assign(size, Slot{});
    owners_.reserve(capacity);
  }

  // Enters the entry's path unless it is there already, whatever its case.
  bool insert(const Owner& owner) {
    const std::string_view path = owner.entry->path;
    const std::uint64_t h = base::detail::FoldedHash{}(path);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.index == 0) {
        owners_.push_back(owner);
        slot = {static_cast<std::uint32_t>(owners_.size()), tag(h)};
        return true;
      }
      if (slot.tag == tag(h) && base::detail::FoldedEqual{}(owners_[slot.index - 1].entry->path, path))
        return false;
    }
  }

  const Owner* find(std::string_view path) const {
    const std::uint64_t h = base::detail::FoldedHash{}(path);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.index == 0) return nullptr;
      const Owner& owner = owners_[slot.index - 1];
      if (slot.tag == tag(h) && base::detail::FoldedEqual{}(owner.entry->path, path)) return &owner;
    }
  }

 private:
  struct Slot {
    std::uint32_t index = 0;  // into owners_, plus one; 0 for an empty slot
    std::uint32_t tag = 0;    // the hash's upper half, to pass over most other paths
  };
  static std::uint32_t tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  std::vector<Slot> slots_;
  std::vector<Owner> owners_;
};

// Directories up to ASCII case, each in the spelling first met (views into the
// manifest).
using DirectoryIndex = base::detail::FoldedSet;

// One inventory entry: path, record, installer-owned name, file index, directory
// index (`last_directory` as `base::detail::enter_directories` takes it).
Status check_entry(const model::Component& component, const model::FileEntry& entry,
                   FileIndex& files, DirectoryIndex& directories,
                   std::string_view& last_directory) {
  const std::string_view path = entry.path;
  QEL_TRY(relative_path(path));
  if (entry.size > kMaxSize || !hex(entry.sha256, 64) || (entry.mode != 0644 && entry.mode != 0755))
    return fail("invalid file inventory record");
  if (installer_owned(path)) return fail("installer-owned path in package");
  if (!files.insert(Owner{&component, &entry}))
    return fail("overlapping file ownership: " + entry.path);
  if (!base::detail::enter_directories(path, directories, last_directory))
    return fail("case-colliding directory names");
  return {};
}

// Both totals over components in closure order, each addition by `add_size`.
Status add_totals(std::span<const model::Component* const> order, std::uint64_t& download,
                  std::uint64_t& installed) {
  for (const model::Component* component : order) {
    auto d = add_size(download, component->archive.target.size);
    if (!d) return std::unexpected(std::move(d.error()));
    download = *d;
    for (const model::FileEntry& file : component->files) {
      auto i = add_size(installed, file.size);
      if (!i) return std::unexpected(std::move(i.error()));
      installed = *i;
    }
  }
  return {};
}

Status check_profile(const model::InstallationProfile& profile, const ComponentIndex& index,
                     IdSet& profile_ids) {
  QEL_TRY(identifier(profile.id));
  QEL_TRY(text(profile.name, kMaxProfileName));
  if (!profile_ids.insert(profile.id).second) return fail("duplicate installation profile ID");
  auto distinct = unique(profile.components, kMaxList);
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  QEL_TRY(closure(index, profile.components));
  if (profile.plugins.size() > kMaxProfilePackages || profile.content.size() > kMaxProfilePackages)
    return fail("too many profile packages");
  std::set<std::string_view> plugins;
  for (const model::ProfilePlugin& plugin : profile.plugins)
    if (!plugins.insert(plugin.id.text()).second)
      return fail("duplicate plugin in installation profile");
  std::set<std::pair<content::ContentKind, std::string_view>> contents;
  for (const model::ProfileContent& c : profile.content)
    if (!contents.emplace(c.type, c.id.text()).second)
      return fail("duplicate content in installation profile");
  return {};
}

}  // namespace

ComponentIndex component_index(std::span<const model::Component> components) {
  ComponentIndex index;
  for (const model::Component& component : components) index.emplace(component.id, &component);
  return index;
}

Status visit(std::string_view id, const ComponentIndex& index, IdSet& in_progress, IdSet& done,
             std::vector<const model::Component*>& out) {
  if (done.contains(id)) return {};
  if (!in_progress.insert(id).second) return fail("cyclic dependency: " + std::string(id));
  const auto found = index.find(id);
  if (found == index.end()) return fail("unknown component: " + std::string(id));
  for (const std::string& dependency : found->second->dependencies)
    QEL_TRY(visit(dependency, index, in_progress, done, out));
  in_progress.erase(id);
  done.insert(id);
  out.push_back(found->second);
  return {};
}

Result<std::vector<const model::Component*>> closure(const ComponentIndex& index,
                                                     std::span<const std::string> selection) {
  if (selection.empty()) return fail("select at least one component");
  IdSet in_progress;
  IdSet done;
  std::vector<const model::Component*> out;
  QEL_TRY(visit(kRuntime, index, in_progress, done, out));
  for (const std::string& id : selection) {
    if (!index.contains(id)) return fail("unknown component: " + id);
    QEL_TRY(visit(id, index, in_progress, done, out));
  }
  return out;
}

Status validate_release(const model::ReleaseManifest& release) {
  if (release.schema_version != 1) return fail("unsupported release schema");
  QEL_TRY(identifier(release.release_id));
  QEL_TRY(validate_build(release.build));
  QEL_TRY(relative_path(release.binary_directory));
  QEL_TRY(text(release.requirements.os_baseline, kMaxBaseline));
  auto dependencies = unique(release.requirements.system_dependencies, kMaxList);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  for (std::string_view dependency : *dependencies) QEL_TRY(text(dependency, kMaxSystemDependency));
  if (release.components.empty() || release.components.size() > kMaxComponents)
    return fail("invalid component count");
  QEL_TRY(identifiers(release.default_components, kMaxList));

  ComponentIndex index;
  std::set<std::string> archives;  // lower-cased archive paths
  std::size_t entries = 0;
  for (const model::Component& component : release.components) entries += component.files.size();
  FileIndex files(std::min(entries, kMaxComponents * kMaxFiles));
  DirectoryIndex directories;
  for (const model::Component& component : release.components) {
    QEL_TRY(identifier(component.id));
    if (!index.emplace(component.id, &component).second) return fail("duplicate component ID");
    QEL_TRY(target(component.archive.target));
    if (!archives.insert(ascii_lower(component.archive.target.path)).second)
      return fail("duplicate archive target");
    QEL_TRY(identifiers(component.dependencies, kMaxList));
    if (component.files.empty() || component.files.size() > kMaxFiles)
      return fail("invalid file inventory size");
    std::string_view last_directory;
    for (const model::FileEntry& entry : component.files)
      QEL_TRY(check_entry(component, entry, files, directories, last_directory));
  }
  for (std::string_view directory : directories)
    if (files.find(directory)) return fail("file/directory path conflict");

  const std::string manifest_path = release.binary_directory + "/qelBuildManifest.json";
  const Owner* manifest = files.find(manifest_path);
  if (!manifest || manifest->component->id != kRuntime || manifest->entry->path != manifest_path)
    return fail("runtime must own build manifest");
  for (const auto& [name, point] : release.build.entry_points) {
    const std::string path = release.binary_directory + "/" + point.path;
    QEL_TRY(relative_path(path));
    const Owner* found = files.find(path);
    if (!found || found->component->id != point.component || found->entry->path != path ||
        found->entry->mode != 0755)
      return fail("entry point is missing from its owning component");
  }

  std::vector<std::string> all;
  all.reserve(index.size());
  for (const auto& [id, component] : index) all.emplace_back(id);
  auto order = closure(index, all);
  if (!order) return std::unexpected(std::move(order.error()));
  std::uint64_t download = 0;
  std::uint64_t installed = 0;
  QEL_TRY(add_totals(*order, download, installed));

  if (release.profiles.size() > kMaxProfiles) return fail("too many installation profiles");
  IdSet profile_ids;
  for (const model::InstallationProfile& profile : release.profiles)
    QEL_TRY(check_profile(profile, index, profile_ids));
  QEL_TRY(closure(index, release.default_components));
  return {};
}

Result<model::ReleaseManifest> parse_release(std::string_view bytes) {
  return base::decode::checked<model::ReleaseManifest>(bytes, cap::release, validate_release);
}

}  // namespace validation

namespace model {

Result<InstallPlan> ReleaseManifest::plan(std::span<const std::string> selection) const {
  QEL_TRY(validation::validate_release(*this));
  QEL_TRY(validation::identifiers(selection, validation::kMaxList));
  const validation::ComponentIndex index = validation::component_index(components);
  auto order = validation::closure(index, selection);
  if (!order) return std::unexpected(std::move(order.error()));
  InstallPlan plan{release_id, {}, {}, 0, 0};
  QEL_TRY(validation::add_totals(*order, plan.download_bytes, plan.installed_bytes));
  plan.components.reserve(order->size());
  plan.archives.reserve(order->size());
  for (const Component* component : *order) {
    plan.components.push_back(component->id);
    plan.archives.push_back(component->archive.target);
  }
  return plan;
}

Status ReleaseManifest::matches_catalog(const Catalog& catalog, const CatalogEntry& entry) const {
  const bool matches = channel == catalog.channel && release_id == entry.release_id &&
                       build.version == entry.version && build.platform == entry.platform &&
                       build.architecture == entry.architecture &&
                       build.configuration == entry.configuration;
  if (!matches) return std::unexpected(invalid("release metadata does not match catalog"));
  return {};
}

}  // namespace model
}  // namespace qel::distribution
