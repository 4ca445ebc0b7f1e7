/*
 * Validates a release manifest and works out which components a selection needs and in what order.
 * validate_release checks the components and file entries one by one while it fills a component
 * index; the checks on directories, build manifest, entry points and profiles follow, because they
 * need the complete indexes. closure() drives the recursive visit() and serves the whole graph,
 * the profiles, the default selection and plan(). ReleaseManifest::plan validates the release
 * again, so it does not depend on the manifest having come from parse_release.
 */
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/decode.hpp"
#include "qel/base/folded.hpp"
#include "qel/base/sorted_texts.hpp"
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
  // Only the first segment counts: ".QEL-Launcher/a" is refused, "data/.qel-launcher" is not.
  const std::string_view first = path.substr(0, path.find('/'));
  return base::detail::FoldedEqual{}(first, ".qel-launcher") ||
         base::detail::FoldedEqual{}(first, "qelInstallation.json");
}

// Points into the release's components, so it lasts only while they stay where they are.
struct Owner {
  const model::Component* component;
  const model::FileEntry* entry;
};

// The file index: every inventory path in document order, across the components,
// with its owner, and the paths sorted up to ASCII case. It is built before the
// entries are checked, from the components up to the first whose inventory size is
// refused (no entry from there on is ever reached), so that it holds what the
// document has and no count it claims; an entry overlaps an earlier one exactly when
// it is the index's first repeat.
class FileIndex {
 public:
  explicit FileIndex(std::span<const model::Component> components)
      : owners_(owners_of(components)), paths_(paths_of(owners_)) {}

  // `position` counts entries across all components, so the caller must count in the same way.
  bool overlaps(std::size_t position) const { return paths_.first_repeat() == position; }

  // The owner of `path` up to ASCII case.
  const Owner* find(std::string_view path) const {
    // paths_of keeps the order of the owners, so a position found among the paths is also the
    // position of the owner.
    const auto position = paths_.find(path);
    return position ? &owners_[*position] : nullptr;
  }

 private:
  // Must agree with the inventory size test in validate_release, which refuses the very component
  // at which this index stops. If this test were the stricter one, entries would be checked that
  // the index does not hold.
  static bool counted(const model::Component& component) {
    return !component.files.empty() && component.files.size() <= kMaxFiles;
  }

  // Counts first and fills afterwards, so the vector is allocated once. Both loops must stop at
  // the same component.
  static std::vector<Owner> owners_of(std::span<const model::Component> components) {
    std::size_t count = 0;
    for (const model::Component& component : components) {
      if (!counted(component)) break;
      count += component.files.size();
    }
    std::vector<Owner> owners;
    owners.reserve(count);
    for (const model::Component& component : components) {
      if (!counted(component)) break;
      for (const model::FileEntry& entry : component.files) owners.push_back({&component, &entry});
    }
    return owners;
  }

  static std::vector<std::string_view> paths_of(const std::vector<Owner>& owners) {
    std::vector<std::string_view> paths;
    paths.reserve(owners.size());
    for (const Owner& owner : owners) paths.emplace_back(owner.entry->path);
    return paths;
  }

  // Must stay declared before paths_: members are initialized in the order of declaration, and
  // paths_ is built from owners_.
  std::vector<Owner> owners_;
  base::SortedTexts<base::Folding::Ascii> paths_;
};

// Directories up to ASCII case, each in the spelling first met (views into the
// manifest).
using DirectoryIndex = base::detail::FoldedSet;

// One inventory entry, the `position`th of the document: path, record,
// installer-owned name, file index, directory index (`last_directory` as
// `base::detail::enter_directories` takes it).
Status check_entry(const model::FileEntry& entry, std::size_t position, const FileIndex& files,
                   DirectoryIndex& directories, std::string_view& last_directory) {
  const std::string_view path = entry.path;
  QEL_TRY(relative_path(path));
  // The size of a single file is bounded here; the sums are left to add_size in add_totals.
  if (entry.size > kMaxSize || !hex(entry.sha256, 64) || (entry.mode != 0644 && entry.mode != 0755))
    return fail("invalid file inventory record");
  if (installer_owned(path)) return fail("installer-owned path in package");
  // Positions run across components, so this refuses a repeat within one component as well as a
  // file claimed by two. For the paths "a", "b", "A" the third entry, position 2, is refused.
  if (files.overlaps(position)) return fail("overlapping file ownership: " + entry.path);
  if (!base::detail::enter_directories(path, directories, last_directory))
    return fail("case-colliding directory names");
  return {};
}

// Both totals over components in closure order, each addition by `add_size`.
Status add_totals(std::span<const model::Component* const> order, std::uint64_t& download,
                  std::uint64_t& installed) {
  // Adds to the values passed in, so the caller starts both at 0. The download counts archive
  // sizes and the installed total counts file sizes; after a failure both hold partial sums.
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

// Duplicate ids are found only across calls that share the same `profile_ids`.
Status check_profile(const model::InstallationProfile& profile, const ComponentIndex& index,
                     IdSet& profile_ids) {
  QEL_TRY(identifier(profile.id));
  QEL_TRY(text(profile.name, kMaxProfileName));
  if (!profile_ids.insert(profile.id).second) return fail("duplicate installation profile ID");
  // Called for its refusal of the list; the result itself is not used.
  auto distinct = unique(profile.components, kMaxList);
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  // The order is dropped: the call proves that the profile selects something and that its
  // components and their dependencies exist.
  QEL_TRY(closure(index, profile.components));
  if (profile.plugins.size() > kMaxProfilePackages || profile.content.size() > kMaxProfilePackages)
    return fail("too many profile packages");
  std::set<std::string_view> plugins;
  for (const model::ProfilePlugin& plugin : profile.plugins)
    if (!plugins.insert(plugin.id.text()).second)
      return fail("duplicate plugin in installation profile");
  // Keyed by kind and id together, so the same id may appear once under each kind.
  std::set<std::pair<content::ContentKind, std::string_view>> contents;
  for (const model::ProfileContent& c : profile.content)
    if (!contents.emplace(c.type, c.id.text()).second)
      return fail("duplicate content in installation profile");
  return {};
}

}  // namespace

// The index points to the components, which must outlive it. emplace keeps the first of two equal
// ids, so duplicates have to be refused beforehand, as validate_release does.
ComponentIndex component_index(std::span<const model::Component> components) {
  ComponentIndex index;
  for (const model::Component& component : components) index.emplace(component.id, &component);
  return index;
}

// Depth-first walk that appends a component after its dependencies: if a needs b and b needs
// runtime, `out` becomes runtime, b, a. `in_progress` holds the ids on the path down to this call,
// which also bounds the depth, since no id can be on the path twice. After a failure the sets and
// `out` are left part filled and are of no further use.
Status visit(std::string_view id, const ComponentIndex& index, IdSet& in_progress, IdSet& done,
             std::vector<const model::Component*>& out) {
  // Tested before `in_progress`, because a component that two others depend on is reached twice
  // without there being a cycle.
  if (done.contains(id)) return {};
  // With a needing b and b needing a, the walk goes a, b, a, and the second a is already on the
  // path.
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
  // The runtime goes first whatever was selected, so a selection need not name it, and a release
  // without it fails here. The sets are shared with the visits below, so a component is listed
  // once however often it is reached.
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
  base::detail::FoldedSet archives;  // archive paths, equal up to ASCII case
  const FileIndex files(release.components);
  // Runs on across the components and is not reset, in step with the order in which FileIndex
  // lists the entries.
  std::size_t position = 0;
  DirectoryIndex directories;
  for (const model::Component& component : release.components) {
    QEL_TRY(identifier(component.id));
    if (!index.emplace(component.id, &component).second) return fail("duplicate component ID");
    QEL_TRY(target(component.archive.target));
    if (!archives.insert(component.archive.target.path).second)
      return fail("duplicate archive target");
    QEL_TRY(identifiers(component.dependencies, kMaxList));
    // Refused before any of its entries is looked up, since FileIndex has no positions for this
    // component.
    if (component.files.empty() || component.files.size() > kMaxFiles)
      return fail("invalid file inventory size");
    // Starts afresh for each component, while `directories` is kept for the whole release:
    // components may share a directory, but "Bin" in one and "bin" in another collide.
    std::string_view last_directory;
    for (const model::FileEntry& entry : component.files)
      QEL_TRY(check_entry(entry, position++, files, directories, last_directory));
  }
  // Runs after the loop because a later component may own a file whose path an earlier one uses as
  // a directory, such as "lib" after "lib/a".
  for (std::string_view directory : directories)
    if (files.find(directory)) return fail("file/directory path conflict");

  const std::string manifest_path = release.binary_directory + "/qelBuildManifest.json";
  // find() ignores ASCII case, so the exact spelling is compared afterwards; the same holds for
  // the entry points below.
  const Owner* manifest = files.find(manifest_path);
  if (!manifest || manifest->component->id != kRuntime || manifest->entry->path != manifest_path)
    return fail("runtime must own build manifest");
  for (const auto& [name, point] : release.build.entry_points) {
    const std::string path = release.binary_directory + "/" + point.path;
    // validate_build saw only the part below the binary directory, so the joined path is checked
    // as a whole.
    QEL_TRY(relative_path(path));
    const Owner* found = files.find(path);
    // The inventory admits 0644 as well, but an entry point has to be executable and needs 0755.
    if (!found || found->component->id != point.component || found->entry->path != path ||
        found->entry->mode != 0755)
      return fail("entry point is missing from its owning component");
  }

  std::vector<std::string> all;
  all.reserve(index.size());
  // Selecting every id takes the closure over the whole graph, so a cycle or an unknown dependency
  // is found even in a component that no profile or default selects.
  for (const auto& [id, component] : index) all.emplace_back(id);
  auto order = closure(index, all);
  if (!order) return std::unexpected(std::move(order.error()));
  std::uint64_t download = 0;
  std::uint64_t installed = 0;
  // The sums are not used further; the call refuses a release whose totals over all components
  // add_size does not accept.
  QEL_TRY(add_totals(*order, download, installed));

  if (release.profiles.size() > kMaxProfiles) return fail("too many installation profiles");
  IdSet profile_ids;
  for (const model::InstallationProfile& profile : release.profiles)
    QEL_TRY(check_profile(profile, index, profile_ids));
  // closure() refuses an empty list, so a release must have at least one default component.
  QEL_TRY(closure(index, release.default_components));
  return {};
}

Result<model::ReleaseManifest> parse_release(std::string_view bytes) {
  return base::decode::checked<model::ReleaseManifest>(bytes, cap::release, validate_release);
}

}  // namespace validation

namespace model {

// The selection need not be complete: selecting a "tool" that depends only on the runtime gives
// runtime, tool. `components` and `archives` run in parallel, so the same index in both refers to
// the same component, and dependencies come before what needs them.
Result<InstallPlan> ReleaseManifest::plan(std::span<const std::string> selection) const {
  QEL_TRY(validation::validate_release(*this));
  QEL_TRY(validation::identifiers(selection, validation::kMaxList));
  // Built after validation, when the ids are known to be distinct, so no component is dropped from
  // the index.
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

// The channel is compared with the catalog as a whole and the other fields with the one entry, so
// `entry` should be taken from that same catalog.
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
