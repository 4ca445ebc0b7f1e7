// The release manifest: the signed document that describes one engine release (its
// build, where the tool executables lie, what the host must provide, the installable
// components with their archives and file inventories, the default selection and
// the installation profiles), the component closure over its components, and the
// install plan of a selection.
//
// `validation::parse_release` reads the document through the strict reader under
// `cap::release` and applies `validation::validate_release`, whose steps run
// in a fixed order and report the first failure. `ReleaseManifest::plan` validates
// the manifest again and plans the archives and byte totals of a selection in
// closure order ("runtime" and its dependencies first, then each selected id after
// its dependencies); `ReleaseManifest::matches_catalog` compares the release with
// the catalog entry that named it.
//
// Written only in compact form, as parts of command results: an empty `profiles` is
// left out of a manifest, and an empty `plugins` or `content` out of a profile; a
// digest is taken over a profile's compact bytes, so they are fixed (json/writer.hpp).
// Plain values: a manifest owns everything in it; an `InstallPlan` owns copies; the
// component index and a closure refer into the manifest they were built from. Any
// thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include "qel/distribution/documents/caps.hpp"

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/documents/model/target.hpp"

namespace qel::distribution::model {

// The document-kind tag of a release manifest, "release".
enum class ReleaseKind : std::uint8_t { Release };

struct Requirements {
  std::string os_baseline;
  std::vector<std::string> system_dependencies;
};

struct Component {
  std::string id;
  std::vector<std::string> dependencies;  // component ids, in document order
  Archive archive;
  std::vector<FileEntry> files;  // paths relative to the installation root
};

struct ProfilePlugin {
  plugin::PluginId id;
  plugin::Version version;
};

struct ProfileContent {
  content::ContentKind type = content::ContentKind::Sample;
  plugin::PluginId id;
  plugin::Version version;
};

struct InstallationProfile {
  std::string id;
  std::string name;
  std::vector<std::string> components;
  std::vector<ProfilePlugin> plugins;   // left out when written empty
  std::vector<ProfileContent> content;  // left out when written empty
};

// What installing a selection fetches and occupies. Written, never read back.
struct InstallPlan {
  std::string release_id;
  std::vector<std::string> components;  // closure order
  std::vector<Target> archives;         // one per component, same order
  std::uint64_t download_bytes = 0;     // sum of the archive sizes
  std::uint64_t installed_bytes = 0;    // sum of the inventory sizes

  bool operator==(const InstallPlan&) const = default;
};

struct ReleaseManifest {
  std::uint32_t schema_version = 0;
  ReleaseKind kind = ReleaseKind::Release;
  Product product = Product::QelEngine;
  std::string release_id;
  Channel channel = Channel::Stable;
  BuildManifest build;
  std::string binary_directory;
  Requirements requirements;
  std::vector<std::string> default_components;
  std::vector<InstallationProfile> profiles;  // left out when written empty
  std::vector<Component> components;

  // Validates the manifest (`validation::validate_release`), then the selection (at
  // most 128 ids, none repeated, then each an identifier in byte order), and plans
  // its component closure. Errors of those steps are returned unchanged; a sum that
  // would exceed 2^53 - 1 is "aggregate package size overflow".
  Result<InstallPlan> plan(std::span<const std::string> selection) const;

  // The manifest's channel against the catalog's, and its release id, build version
  // (as text), platform, architecture and configuration against the entry's, all
  // exactly; else "release metadata does not match catalog".
  Status matches_catalog(const Catalog& catalog, const CatalogEntry& entry) const;
};

}  // namespace qel::distribution::model

namespace qel::distribution::validation {

// The components of one release by id (byte order), referring into the release.
using ComponentIndex = std::map<std::string_view, const model::Component*>;

// The ids in progress and done during one closure.
using IdSet = std::set<std::string_view>;

// Every component under its id; of two with one id the first is kept.
ComponentIndex component_index(std::span<const model::Component> components);

// The component closure of `selection`: "runtime" with its dependencies first, then
// each selected id, in the order given, after its not yet listed dependencies
// (depth first, dependencies in document order), each component once. Fails with
// "select at least one component" for an empty selection, "unknown component: {id}"
// for an id no component has (a selected one, a dependency or "runtime"), and
// "cyclic dependency: {id}" naming the id met again while its own dependencies were
// being visited. The result refers into the index's components.
Result<std::vector<const model::Component*>> closure(const ComponentIndex& index,
                                                     std::span<const std::string> selection);

// One step of `closure`: adds `id` after its dependencies unless it is done.
Status visit(std::string_view id, const ComponentIndex& index, IdSet& in_progress, IdSet& done,
             std::vector<const model::Component*>& out);

// Reads a release manifest under its cap and validates it.
Result<model::ReleaseManifest> parse_release(std::string_view bytes);

// The release checks, in this order: schema 1 ("unsupported release schema"); the
// release id; the build (`validate_build`); the binary directory (relative path);
// the OS baseline (1 to 128 characters) and the system dependencies (unique, at most
// 128, each 1 to 256 characters, in byte order); 1 to 128 components ("invalid
// component count"); the default components (unique, at most 128, identifiers in
// byte order); then each component in document order: id, uniqueness ("duplicate
// component ID"), archive target, archive path unique up to ASCII case ("duplicate
// archive target"), dependencies (unique, identifiers in byte order), 1 to 100,000
// files ("invalid file inventory size"), and each file in document order: path,
// record ("invalid file inventory record"), first segment not installer-owned,
// path unique up to ASCII case ("overlapping file ownership: {path}"), directories
// spelled one way ("case-colliding directory names"). After all components: no path
// both a file and a directory; "runtime" owns the build manifest file; every entry
// point's file in its component with mode 493; the closure of all components
// ("runtime", then ids in byte order); the size totals in that order; at most 32
// profiles, each checked completely in document order; the closure of the default
// components. The first failure is returned; the manifest is not changed.
Status validate_release(const model::ReleaseManifest& release);

}  // namespace qel::distribution::validation

namespace qel::base::record {

template <>
struct Spellings<distribution::model::ReleaseKind> {
  static constexpr std::array<std::string_view, 1> values{"release"};
};

template <>
struct Fields<distribution::model::Requirements> {
  using R = distribution::model::Requirements;
  static constexpr std::string_view name = "Requirements";
  static constexpr auto fields =
      std::tuple{required("os_baseline", &R::os_baseline),
                 required("system_dependencies", &R::system_dependencies)};
};

template <>
struct Fields<distribution::model::Component> {
  using R = distribution::model::Component;
  static constexpr std::string_view name = "Component";
  static constexpr auto fields =
      std::tuple{required("id", &R::id), required("dependencies", &R::dependencies),
                 required("archive", &R::archive), required("files", &R::files)};
};

template <>
struct Fields<distribution::model::ProfilePlugin> {
  using R = distribution::model::ProfilePlugin;
  static constexpr std::string_view name = "ProfilePlugin";
  static constexpr auto fields =
      std::tuple{required("id", &R::id), required("version", &R::version)};
};

template <>
struct Fields<distribution::model::ProfileContent> {
  using R = distribution::model::ProfileContent;
  static constexpr std::string_view name = "ProfileContent";
  static constexpr auto fields = std::tuple{required("type", &R::type), required("id", &R::id),
                                            required("version", &R::version)};
};

template <>
struct Fields<distribution::model::InstallationProfile> {
  using R = distribution::model::InstallationProfile;
  static constexpr std::string_view name = "InstallationProfile";
  static constexpr auto fields = std::tuple{required("id", &R::id), required("name", &R::name),
                                            required("components", &R::components),
                                            defaulted("plugins", &R::plugins, Emit::OmitIfEmpty),
                                            defaulted("content", &R::content, Emit::OmitIfEmpty)};
};

template <>
struct Fields<distribution::model::InstallPlan> {
  using R = distribution::model::InstallPlan;
  static constexpr std::string_view name = "InstallPlan";
  static constexpr auto fields =
      std::tuple{required("release_id", &R::release_id), required("components", &R::components),
                 required("archives", &R::archives), required("download_bytes", &R::download_bytes),
                 required("installed_bytes", &R::installed_bytes)};
};

template <>
struct Fields<distribution::model::ReleaseManifest> {
  using R = distribution::model::ReleaseManifest;
  static constexpr std::string_view name = "ReleaseManifest";
  static constexpr auto fields = std::tuple{required("schema_version", &R::schema_version),
                                            required("kind", &R::kind),
                                            required("product", &R::product),
                                            required("release_id", &R::release_id),
                                            required("channel", &R::channel),
                                            required("build", &R::build),
                                            required("binary_directory", &R::binary_directory),
                                            required("requirements", &R::requirements),
                                            required("default_components", &R::default_components),
                                            defaulted("profiles", &R::profiles, Emit::OmitIfEmpty),
                                            required("components", &R::components)};
};

}  // namespace qel::base::record
