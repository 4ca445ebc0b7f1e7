// Dependency changes: editing a project's direct plugin requirements through a plan
// that the user approves.
//
// A change is computed twice with the same arguments. The preview resolves the
// changed requirements against the signed repository and returns a plan whose
// approval digest covers every input (the manifest, the current requirements and
// lock, and the new lock); it writes nothing. The apply recomputes everything,
// refuses unless the digest is unchanged, restores the new lock into the package
// store, writes the managed environment index and then switches the project to a new
// generation of documents: a new "RuntimeConfigs/PluginRequirements-<uuid>.json"
// with its ".lock", both created without replacing anything, and the manifest
// renamed over the old one last. Older generations stay on disk untouched, so a
// reader sees either the old pair or the new one.
//
// `apply_dependency_change` runs the workflow over the application's resources; the
// other pieces here are pure apart from `stage_document`. Plain values; any thread
// may use them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/core/app/package_catalog.hpp"
#include "qel/core/project/error.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/plugin/dependencies.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::project_dependencies {

// One edit of the direct requirements. JSON, tagged by "action":
// {"action": "set", "plugin", "version"} or {"action": "remove", "plugin"}; other keys
// are ignored.
struct DependencyChange {
  // Require `plugin` unscoped with `version`, or change the range of its unscoped entry.
  struct Set {
    distribution::plugin::PluginId plugin;
    distribution::plugin::VersionRange version;
    bool operator==(const Set&) const = default;
  };
  // Drop the plugin's unscoped entry.
  struct Remove {
    distribution::plugin::PluginId plugin;
    bool operator==(const Remove&) const = default;
  };
  std::variant<Set, Remove> action;

  bool operator==(const DependencyChange&) const = default;
};

// What a change would do, or did. JSON: {"approval", "before", "requirements",
// "packages", "index" (null in a preview)}.
struct DependencyPlan {
  std::string approval;  // 64 lower-case hexadecimal characters
  // The previous lock's plugins for the build; empty without a usable resolution.
  std::vector<distribution::plugin::LockedPlugin> before;
  // The direct requirements after the change.
  std::vector<distribution::plugin::PluginDependency> requirements;
  package_catalog::NativePackagePlan packages;
  // The managed environment index written for the new lock, after an apply.
  std::optional<std::filesystem::path> index;
};

// Compact; the index path is written as its bytes.
std::string to_json(const DependencyPlan& plan);

// SHA-256 (lower-case hex) over four framed strings: the manifest bytes, the current
// requirements, the current lock and the new lock's JSON. A present string is 0x01,
// its length as a 64-bit little-endian integer, then its bytes; an absent one 0x00.
std::string approval_digest(std::string_view manifest, const std::optional<std::string>& requirements,
                            const std::optional<std::string>& lock, std::string_view new_lock);

// Applies `change` to the direct requirements in place. Only unscoped entries are
// edited: "set" replaces the range of the first unscoped entry of the plugin (its
// mode kept) or appends a required one; a plugin that only has scoped entries, or a
// "remove" without an unscoped entry, is refused with a fixed text. An invalid range
// is `PluginEnvironment`.
project::Result<void> update_requirements(std::vector<distribution::plugin::PluginDependency>& plugins,
                                          const DependencyChange& change);

// A temporary file beside `path` (".tmp" and 6 random letters or digits, created
// exclusively, mode 0600 exactly) holding `bytes`, written and synced; removed when
// dropped unless the caller persists it. Failures are `Io`.
project::Result<base::fs::StagedFile> stage_document(const std::filesystem::path& path,
                                                             std::string_view bytes);

// The same inside the directory held open as `dirfd`.
project::Result<base::fs::StagedFile> stage_document_at(int dirfd, std::string_view bytes);

// Test hooks (`TestHook<>`), set only while no apply runs: "dependency_changes.checked"
// is called by an apply once it has checked the folder the new documents go into and
// before it stages them (a test swaps that folder then); "dependency_changes.recheck"
// after its three documents are staged and before it checks that the project's files
// are unchanged (a test edits a file then).

// Previews (no `approval`) or applies one change of the direct plugin requirements
// of the project whose `manifest` the caller read and identity-checked, for the
// build in `binary_dir`, resolved from `provider`. The project lease is held for the
// whole call (one held elsewhere fails at once), and an apply also holds the package
// store's shared operation lease from the restore on. An apply runs only when
// `approval` equals the digest it recomputes, restores the new lock into the store,
// writes its managed environment index and points the manifest at a new
// requirements document and lock; the previous documents stay as they were. Every
// failure leaves the project's files as they were. Blocking: downloads and file
// work run on the calling thread.
project::Result<DependencyPlan> apply_dependency_change(const Application& app,
                                                        const project::ProjectManifest& manifest,
                                                        const std::filesystem::path& binary_dir,
                                                        const DependencyChange& change,
                                                        const distribution::TrustedProvider& provider,
                                                        std::optional<std::string_view> approval);

// The dependency panel's change of project `project_id` for installation
// `installation`, previewed (no `approval`) or applied: the saved repository is
// opened first, previews included, since a preview resolves against its signed
// metadata; then the project row, its manifest (another UUID than the row's is
// `Invalid` "Project UUID changed.") and the installation row are read, and
// `apply_dependency_change` runs for the row's build. The repository stays open, and
// its trust state locked, until the call returns. Blocking: call it off the pool.
project::Result<DependencyPlan> change_project_dependencies(const Application& app, std::string_view project_id,
                                                            std::int64_t installation, const DependencyChange& change,
                                                            std::optional<std::string_view> approval);

}  // namespace qel::core::project_dependencies

namespace qel::base::record {

template <>
struct Fields<core::project_dependencies::DependencyChange::Set> {
  using R = core::project_dependencies::DependencyChange::Set;
  static constexpr std::string_view name = "Set";
  static constexpr auto fields = std::tuple{required("plugin", &R::plugin), required("version", &R::version)};
};

template <>
struct Fields<core::project_dependencies::DependencyChange::Remove> {
  using R = core::project_dependencies::DependencyChange::Remove;
  static constexpr std::string_view name = "Remove";
  static constexpr auto fields = std::tuple{required("plugin", &R::plugin)};
};

template <>
struct Fields<core::project_dependencies::DependencyPlan> {
  using R = core::project_dependencies::DependencyPlan;
  static constexpr std::string_view name = "DependencyPlan";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("approval", &R::approval), required("before", &R::before),
                 required("requirements", &R::requirements), required("packages", &R::packages),
                 nullable("index", &R::index)};
};

template <>
struct Variants<core::project_dependencies::DependencyChange> {
  using T = core::project_dependencies::DependencyChange;
  static constexpr std::string_view name = "DependencyChange";
  static constexpr std::string_view tag = "action";
  static constexpr std::array<std::string_view, 2> spellings{"set", "remove"};
  using Alternatives = decltype(T::action);
  static constexpr Unknown unknown = Unknown::Skip;
  static const Alternatives& alternatives(const T& change) { return change.action; }
  static T from(Alternatives a) { return {std::move(a)}; }
};

}  // namespace qel::base::record
