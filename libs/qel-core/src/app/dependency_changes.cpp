/*
 * Changes one direct plugin requirement of a project, as a preview or for good.
 * `change_project_dependencies` looks up the repository, project and installation;
 * `apply_dependency_change` then reads the project under its lease, resolves the changed
 * requirements to a lock and computes a plan. The plan carries a digest over the old documents and
 * the new lock. Without an approval the plan is returned at that point; with one that equals the
 * digest, the environment is prepared and the documents are written. The manifest is replaced
 * last, so a failure before that leaves the project on its old documents.
 */
#include "qel/core/app/dependency_changes.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/base/test_hook.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/error.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/core/app/application.hpp"
#include "qel/core/app/project_dependencies.hpp"
#include "qel/core/base/uuid.hpp"
#include "qel/core/project/documents.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project/rewrite.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/core/project_plugins/preparation.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core::project_dependencies {

namespace fs = std::filesystem;
namespace dfs = base::fs;
namespace plugin = distribution::plugin;
using project::ProjectError;
using project::Result;

namespace {

// Runs in `write_documents` once all three files are staged and before the recheck, the moment at
// which a test can alter the project and expect a refusal.
base::TestHook<> recheck_hook{"dependency_changes.recheck"};
// Runs once the document directories are checked and held open, before anything is staged in them.
base::TestHook<> checked_hook{"dependency_changes.checked"};

void run_recheck_hook() { recheck_hook(); }

// Feeds one field to the digest so that its borders cannot be confused with its neighbours': "ab"
// then "c" gives other bytes than "a" then "bc". A null pointer is the single byte 0; a present
// field is the byte 1, its length in eight bytes, then its content. An empty field is therefore
// nine bytes long and differs from an absent one.
void frame(base::Sha256& digest, const std::string_view* bytes) {
  if (!bytes) {
    // The explicit length is needed: a view made from the literal alone would end at the zero byte
    // and be empty.
    digest.update(std::string_view("\x00", 1));
    return;
  }
  char header[9];
  header[0] = 0x01;
  std::uint64_t size = bytes->size();
  // Lowest byte first, whatever the machine's own order: a size of 300 is written as 2c 01 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  digest.update(std::string_view(header, sizeof header));
  digest.update(*bytes);
}

}  // namespace

std::string to_json(const DependencyPlan& plan) { return base::record::compact(plan); }

// Binds an approval to the exact bytes of the three old documents and of the new lock. The order
// and framing of the fields are part of the result, so changing either makes approvals from
// earlier previews stop matching.
std::string approval_digest(std::string_view manifest, const std::optional<std::string>& requirements,
                            const std::optional<std::string>& lock, std::string_view new_lock) {
  base::Sha256 digest;
  const std::string_view requirements_view = requirements ? std::string_view(*requirements) : std::string_view();
  const std::string_view lock_view = lock ? std::string_view(*lock) : std::string_view();
  frame(digest, &manifest);
  // Null stands for a missing document, so a project without requirements and one with an empty
  // requirements file get different digests.
  frame(digest, requirements ? &requirements_view : nullptr);
  frame(digest, lock ? &lock_view : nullptr);
  frame(digest, &new_lock);
  return digest.hex();
}

// Edits the list in place, touching only entries without a scope. A refused change returns before
// the list is modified.
Result<void> update_requirements(std::vector<plugin::PluginDependency>& plugins, const DependencyChange& change) {
  const auto unscoped = [&](const plugin::PluginId& id) {
    return std::find_if(plugins.begin(), plugins.end(),
                        [&](const plugin::PluginDependency& d) { return d.plugin == id && !d.scope; });
  };
  if (const auto* remove = std::get_if<DependencyChange::Remove>(&change.action)) {
    const auto entry = unscoped(remove->plugin);
    // Reached both when the plugin is not listed and when all its entries have a scope.
    if (entry == plugins.end())
      return std::unexpected(project::invalid("Only unscoped direct project requirements can be removed here."));
    plugins.erase(entry);
    return {};
  }
  const auto& set = std::get<DependencyChange::Set>(change.action);
  // Checked ahead of the lookup, so an invalid version is refused for existing and new entries
  // alike.
  if (auto valid = set.version.validate(); !valid) return std::unexpected(ProjectError(std::move(valid).error()));
  if (const auto entry = unscoped(set.plugin); entry != plugins.end()) {
    // Only the version changes; the entry keeps its mode and its place in the list.
    entry->version = set.version;
    return {};
  }
  // No unscoped entry was found above, so a match here has a scope. Appending would leave scoped
  // and unscoped requirements for one plugin side by side.
  if (std::any_of(plugins.begin(), plugins.end(), [&](const plugin::PluginDependency& d) { return d.plugin == set.plugin; }))
    return std::unexpected(project::invalid("Edit platform- or host-scoped requirements in the project manifest."));
  plugins.push_back({set.plugin, set.version, plugin::DependencyMode::Required, std::nullopt});
  return {};
}

// The rewritten manifest and the new documents are the owner's alone (rw-------),
// whatever the umask.
constexpr mode_t owner_only = 0600;

Result<dfs::StagedFile> stage_document(const fs::path& path, std::string_view bytes) {
  const fs::path directory = path.parent_path();
  // A bare file name such as "a.json" has an empty parent path; it is refused and not taken as
  // relative to the current directory.
  if (directory.empty()) return std::unexpected(project::invalid("Project file has no parent directory."));
  auto staged = dfs::StagedFile::create_with_exact_mode(directory, ".tmp", bytes, owner_only);
  if (!staged) return std::unexpected(staged.error());
  return std::move(*staged);
}

// The same inside the directory held open as `dirfd`, named `name` there.
Result<dfs::StagedFile> stage_document_at(int dirfd, std::string_view bytes) {
  auto staged = dfs::StagedFile::create_with_exact_mode(dirfd, ".tmp", bytes, owner_only);
  if (!staged) return std::unexpected(staged.error());
  return std::move(*staged);
}


}  // namespace qel::core::project_dependencies

namespace qel::core {

namespace {

namespace fs = std::filesystem;
namespace plugin = distribution::plugin;
using project::ProjectError;
using project::Result;

ProjectError changed() { return project::invalid("Project files changed during package preparation."); }

// The project's documents as one call read them.
struct CurrentDocuments {
  // This and `lock` stay empty when the manifest has no requirements reference. With a reference
  // the requirements are set, while the lock may still be absent.
  std::optional<std::string> requirements;
  std::optional<std::string> lock;
  std::optional<project_packages::ProjectFiles> files;  // absent without a requirements reference
};

// Collects the documents that the plan is computed from and that `recheck` later compares with the
// disk.
Result<CurrentDocuments> read_current(const project::ProjectManifest& manifest) {
  CurrentDocuments current;
  // Without a reference the change starts from empty documents. That is acceptable only if no
  // legacy configuration exists, since its plugins would not be part of the new requirements.
  if (!manifest.plugin_requirements) {
    auto legacy = project_dependencies::has_legacy_configuration(manifest);
    if (!legacy) return std::unexpected(std::move(legacy).error());
    if (*legacy)
      return std::unexpected(project::invalid("Migrate the legacy plugin configuration before changing requirements."));
    return current;
  }
  auto files = project_packages::project_files(manifest);
  if (!files) return std::unexpected(ProjectError(std::move(files).error()));
  auto requirements = plugin::local::read_plugin_project_document(files->requirements);
  if (!requirements) return std::unexpected(ProjectError(std::move(requirements).error()));
  // The requirements must be readable because the manifest names them, but the lock beside them
  // may be missing; resolution then has no previous lock to prefer.
  auto lock = project_packages::read_optional(files->lock);
  if (!lock) return std::unexpected(ProjectError(std::move(lock).error()));
  current.requirements = std::move(*requirements);
  current.lock = std::move(*lock);
  current.files = std::move(*files);
  return current;
}

// Nothing the plan was computed from may have changed since it was read. A file that
// can no longer be read as it was (removed, or replaced by a link or a folder) has
// changed as much as one with other bytes.
Result<void> recheck(const project::ProjectManifest& manifest, std::string_view manifest_bytes,
                     const CurrentDocuments& current) {
  const project_plugins::ProjectDocuments read{std::string(manifest_bytes), current.requirements, current.lock};
  auto same = project_plugins::documents_unchanged(manifest.manifest_path, current.files ? &*current.files : nullptr,
                                                   read, true);
  if (!same || !*same) return std::unexpected(changed());
  // `read_current` found no legacy configuration in this case, and the comparison above was given
  // no files to look at, so one that has appeared since must be looked for again.
  if (!current.files) {
    auto legacy = project_dependencies::has_legacy_configuration(manifest);
    if (!legacy) return std::unexpected(std::move(legacy).error());
    if (*legacy) return std::unexpected(changed());
  }
  return {};
}

// The project as a change reads it, under its lease: the manifest's bytes and what
// they say, the selected build and the documents the manifest names.
struct ReadProject {
  // Lives as long as this struct, which `apply_dependency_change` keeps until it returns, so the
  // lease covers everything from the first read to the manifest's rename. As the first member it
  // is also destroyed last.
  project_packages::ProjectLease lease;
  // Kept byte for byte, since the digest, the recheck and the rewrite all work from it.
  std::string manifest_bytes;
  project::ProjectManifest manifest;
  distribution::model::BuildManifest build;
  CurrentDocuments current;
};

Result<ReadProject> read_project(const Application& app, const project::ProjectManifest& given,
                                 const fs::path& binary_dir) {
  // Taken before the first read, so that all the project's documents are read under it.
  auto lease = project_packages::project_lease(app.paths().data, given);
  if (!lease) return std::unexpected(ProjectError(std::move(lease).error()));

  auto manifest_bytes = plugin::local::read_plugin_project_document(given.manifest_path);
  if (!manifest_bytes) return std::unexpected(ProjectError(std::move(manifest_bytes).error()));
  // Parsed from the bytes just read and not taken from `given`, which the caller read before the
  // lease was held and which may be out of date.
  auto manifest = project::parse_manifest_bytes(*manifest_bytes, given.manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // The lease was taken for the project in `given`; another identity at the same path would mean
  // changing a project under the wrong lease.
  if (manifest->id != given.id) return std::unexpected(project::invalid("Project UUID changed."));

  auto build = project_packages::read_installed_build(binary_dir);
  if (!build) return std::unexpected(ProjectError(std::move(build).error()));
  // Any answer other than `Yes` stops the change, not only a plain no.
  if (project::compatible(manifest->engine_version, build->version) != project::Compatibility::Yes)
    return std::unexpected(
        project::invalid("Select an Engine installation compatible with the project."));

  auto current = read_current(*manifest);
  if (!current) return std::unexpected(std::move(current).error());
  return ReadProject{std::move(*lease), std::move(*manifest_bytes), std::move(*manifest),
                     std::move(*build), std::move(*current)};
}

// The requirements after the change, written as the new document, and the lock the
// repository resolves them to (the previous lock preferred).
struct ResolvedChange {
  // Absent when the project has no lock; the plan then shows nothing as the state before.
  std::optional<plugin::PluginLock> previous;
  plugin::ProjectPluginRequirements requirements;
  // The exact text that is resolved and later staged as the requirements file.
  std::string document;
  project_plugins::ResolvedLock resolved;
};

// Works in memory and writes no project file, so a preview and an apply run the same steps and
// meet the same errors.
Result<ResolvedChange> resolve_change(const ReadProject& project,
                                      const project_dependencies::DependencyChange& change,
                                      const distribution::TrustedProvider& provider) {
  ResolvedChange out;
  if (project.current.lock) {
    auto parsed = plugin::parse_plugin_lock(*project.current.lock);
    if (!parsed) return std::unexpected(ProjectError(std::move(parsed).error()));
    out.previous.emplace(std::move(*parsed));
  }
  // Without a requirements document the change applies to a default-constructed set, so a `Set`
  // adds its first entry and a `Remove` is refused.
  if (project.current.requirements) {
    auto parsed = plugin::parse_plugin_requirements(*project.current.requirements);
    if (!parsed) return std::unexpected(ProjectError(std::move(parsed).error()));
    out.requirements = std::move(*parsed);
  }
  if (auto updated = project_dependencies::update_requirements(out.requirements.plugins, change);
      !updated)
    return std::unexpected(std::move(updated).error());
  // Serialized before resolving, so that the lock is computed from the same bytes
  // `write_documents` puts on disk.
  out.document = base::record::pretty(out.requirements);

  auto resolved = project_plugins::resolve_lock(provider, project.build, out.document,
                                                out.previous ? &*out.previous : nullptr, false);
  if (!resolved) return std::unexpected(ProjectError(std::move(resolved).error()));
  // A lock past its reader's limit would leave the project unreadable; refused here so
  // that a preview fails as its apply would.
  if (resolved->json.size() > distribution::cap::plugin_lock)
    return std::unexpected(
        ProjectError(distribution::DistributionError::invalid("metadata size limit exceeded")));
  out.resolved = std::move(*resolved);
  return out;
}

// What a preview shows and an apply is approved against.
Result<project_dependencies::DependencyPlan> plan_change(
    const ReadProject& project, const ResolvedChange& change,
    const distribution::PluginPackageStore& store) {
  // Compared with the store as it is before any preparation, and not computed again afterwards; an
  // apply returns this same description.
  auto packages = package_catalog::package_plan(change.resolved.lock, project.build,
                                                change.resolved.candidates, store);
  if (!packages) return std::unexpected(std::move(packages).error());

  project_dependencies::DependencyPlan plan;
  // The digest takes the old documents as bytes and the new lock as text, so even a change of
  // whitespace in the manifest calls for a new review.
  plan.approval =
      project_dependencies::approval_digest(project.manifest_bytes, project.current.requirements,
                                            project.current.lock, change.resolved.json);
  // A previous lock that does not resolve for this build leaves `before` empty and raises no
  // error: it is not part of the approval digest and does not affect what is written.
  if (change.previous) {
    if (auto resolution = project_plugins::resolution(*change.previous, project.build))
      plan.before = (*resolution)->plugins;
  }
  // The whole list after the change, not only the entry that was edited.
  plan.requirements = change.requirements.plugins;
  plan.packages = std::move(*packages);
  return plan;
}

// Where the new requirements and lock go, below the project's directories held open.
struct DocumentDirectories {
  std::string reference;  // the manifest's new requirements reference, relative to the project
  fs::path requirements_path;
  fs::path lock_path;
  // The two descriptors must stay open until the documents are in place, because staging goes
  // through them.
  base::fs::Fd project;
  base::fs::Fd requirements;
};

// Chooses the new documents' names, makes sure their directory exists and is not reached through a
// link, and opens the directories for `write_documents`.
Result<DocumentDirectories> hold_document_directories(const project::ProjectManifest& manifest) {
  const fs::path project_dir = fs::path(manifest.manifest_path).parent_path();
  if (project_dir.empty())
    return std::unexpected(project::invalid("Project manifest has no parent directory."));
  // A fresh name for each apply means the documents in use are not overwritten; they stay valid
  // until the manifest refers to the new ones.
  auto uuid = random_uuid();
  if (!uuid) return std::unexpected(ProjectError(std::move(uuid.error())));
  DocumentDirectories out;
  out.reference =
      "RuntimeConfigs/PluginRequirements-" + distribution::model::canonical_uuid(*uuid) + ".json";
  out.requirements_path = project_dir / out.reference;
  // The suffix goes after the full name, so the lock of "X.json" is "X.json.lock".
  out.lock_path = project_dir / (out.reference + ".lock");
  const fs::path requirements_dir = out.requirements_path.parent_path();
  if (requirements_dir.empty())
    return std::unexpected(project::invalid("Requirements path has no parent directory."));

  // Has to come before the canonical path is taken, since a project without a requirements
  // reference may not have the directory yet.
  if (auto made = base::fs::make_directories(requirements_dir, 0777); !made)
    return std::unexpected(ProjectError::io_at(made.error().io_code(), requirements_dir));
  auto canonical = base::fs::canonical(requirements_dir);
  if (!canonical) return std::unexpected(ProjectError::io_at(canonical.error().io_code(), requirements_dir));
  // A symbolic link in any part of the path, not only the last, makes the canonical form differ
  // and refuses the edit.
  if (*canonical != requirements_dir)
    return std::unexpected(project::invalid(
        "Resolve the project's RuntimeConfigs directory before editing its requirements."));
  // The checked directories are held from here on and every document is staged and
  // moved below them: a folder swapped for a link after the check cannot send a
  // write out of the project.
  auto project_fd = base::fs::open_directory(project_dir);
  if (!project_fd) return std::unexpected(project_fd.error());
  // Opened by its last name below the project's descriptor, so the project's path is not walked a
  // second time.
  auto requirements_fd =
      base::fs::open_directory_at(project_fd->get(), requirements_dir.filename().native());
  if (!requirements_fd) {
    // A link or a plain file that took the directory's place after the check gets the same message
    // as the check itself; other failures are passed on as they are.
    if (requirements_fd.error().io_code() == std::errc::too_many_symbolic_link_levels ||
        requirements_fd.error().io_code() == std::errc::not_a_directory)
      return std::unexpected(project::invalid(
          "Resolve the project's RuntimeConfigs directory before editing its requirements."));
    return std::unexpected(requirements_fd.error());
  }
  out.project = std::move(*project_fd);
  out.requirements = std::move(*requirements_fd);
  return out;
}

// Stages the rewritten manifest and the new documents, checks that nothing they were
// computed from changed, then moves them into place: the requirements and the lock
// first under new names, the manifest that refers to them last.
Result<void> write_documents(const ReadProject& project, const ResolvedChange& change,
                             const DocumentDirectories& directories) {
  // Tested before anything is staged, because the rewrite below treats the manifest as text.
  if (!project::is_utf8(project.manifest_bytes))
    return std::unexpected(
        project::invalid("Invalid project manifest encoding: invalid utf-8 sequence"));
  // The rewrite starts from the bytes the plan was computed from, not from the file as it is now.
  // The recheck further down makes sure that the two still agree, so an edit made by someone else
  // is not silently lost.
  auto rewritten =
      project::migrate_manifest_text(project::strip_byte_order_marks(project.manifest_bytes),
                                     project.manifest.manifest_path, directories.reference);
  if (!rewritten) return std::unexpected(std::move(rewritten).error());
  // Staged in the project directory itself, next to the manifest it will replace, while the other
  // two are staged in the requirements directory.
  auto staged_manifest =
      project_dependencies::stage_document_at(directories.project.get(), rewritten->text);
  if (!staged_manifest) return std::unexpected(std::move(staged_manifest).error());
  auto staged_requirements =
      project_dependencies::stage_document_at(directories.requirements.get(), change.document);
  if (!staged_requirements) return std::unexpected(std::move(staged_requirements).error());
  auto staged_lock =
      project_dependencies::stage_document_at(directories.requirements.get(), change.resolved.json);
  if (!staged_lock) return std::unexpected(std::move(staged_lock).error());

  project_dependencies::run_recheck_hook();
  // Placed after the staging so that little time passes between the comparison and the renames;
  // checking earlier would leave the slow writes open to unnoticed edits.
  if (auto same = recheck(project.manifest, project.manifest_bytes, project.current); !same)
    return std::unexpected(std::move(same).error());

  // An existing file of that name makes the move fail and is not overwritten.
  if (auto moved =
          staged_requirements->persist_noreplace(directories.requirements_path.filename().native());
      !moved)
    return std::unexpected(moved.error());
  // If this move fails, the requirements are already under their new name, but no manifest refers
  // to them and the project is unaffected.
  if (auto moved = staged_lock->persist_noreplace(directories.lock_path.filename().native());
      !moved)
    return std::unexpected(moved.error());
  // The new documents' names reach the disk before the manifest names them; a failure
  // here leaves them unreferenced and the project on its old documents.
  if (auto synced = base::fs::sync_directory(directories.requirements.get()); !synced)
    return std::unexpected(synced.error());
  // The manifest's rename is the change: from it on the project is on its new documents.
  if (auto moved = staged_manifest->persist_replace(
          fs::path(project.manifest.manifest_path).filename().native());
      !moved)
    return std::unexpected(moved.error());
  return {};
}

}  // namespace

// Runs the same reading, resolving and planning for a preview and an apply, and only then looks at
// `approval`. An apply thus repeats the work of its preview and does not rely on anything
// remembered from it, apart from the digest the caller passes back.
Result<project_dependencies::DependencyPlan> project_dependencies::apply_dependency_change(
    const Application& app, const project::ProjectManifest& given, const fs::path& binary_dir,
    const project_dependencies::DependencyChange& change,
    const distribution::TrustedProvider& provider, std::optional<std::string_view> approval) {
  auto project = read_project(app, given, binary_dir);
  if (!project) return std::unexpected(std::move(project).error());
  auto resolved = resolve_change(*project, change, provider);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  auto store = project_packages::package_store(app.paths().data);
  if (!store) return std::unexpected(ProjectError(std::move(store).error()));
  auto plan = plan_change(*project, *resolved, *store);
  // One exit for a failed plan and for a preview: with no approval given, neither the preparation
  // nor the writing below is reached.
  if (!plan || !approval) return plan;
  // If the preview returned digest A and the manifest was edited since, the plan computed now has
  // a digest B, and the approval for A is refused.
  if (*approval != plan->approval)
    return std::unexpected(project::invalid(
        "The project or signed resolution changed. Review the dependency plan again."));

  // Held until the function returns, so it covers the preparation as well as the writing of the
  // documents that rely on it.
  auto store_lease = store->operation_lease(false);
  if (!store_lease) return std::unexpected(ProjectError(std::move(store_lease).error()));
  // Done before the documents are written, so that a failed preparation leaves the manifest
  // untouched.
  auto index_path = project_plugins::prepare_environment(
      *store, resolved->resolved.lock, resolved->resolved.json, project->build, &provider,
      app.paths().cache, false, app.paths().data, project->manifest);
  if (!index_path) return std::unexpected(ProjectError(std::move(index_path).error()));
  // From here on the store and the index may hold the new state when a step fails;
  // the project does not refer to it yet.

  auto directories = hold_document_directories(project->manifest);
  if (!directories) return std::unexpected(std::move(directories).error());
  project_dependencies::checked_hook();
  if (auto written = write_documents(*project, *resolved, *directories); !written)
    return std::unexpected(std::move(written).error());

  // Set only on an apply that went through; a preview returns its plan before this point.
  plan->index = std::move(*index_path);
  return plan;
}

// Turns the stored ids into the manifest, binary directory and provider that
// `apply_dependency_change` works on. The approval is passed through unchanged, so leaving it out
// gives a preview here too.
Result<project_dependencies::DependencyPlan> project_dependencies::change_project_dependencies(
    const Application& app, std::string_view project_id, std::int64_t installation,
    const project_dependencies::DependencyChange& change, std::optional<std::string_view> approval) {
  // Stays alive to the end of the call, because the provider inside it is passed on by reference.
  // The channel that comes with it is not used.
  auto repository = app.configured_repository();
  if (!repository) return std::unexpected(std::move(repository).error());
  auto row = storage::projects::get(app.store(), project_id);
  if (!row) return std::unexpected(ProjectError(std::move(row).error()));
  // Read without the project's lease, to learn its identity; `read_project` reads the file again
  // once it holds the lease.
  auto manifest = project::read(row->manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // The recorded path may by now hold another project's manifest, which must not be changed in the
  // name of this row.
  if (manifest->id != row->id) return std::unexpected(project::invalid("Project UUID changed."));
  auto build = storage::installations::get(app.store(), installation);
  if (!build) return std::unexpected(ProjectError(std::move(build).error()));
  return project_dependencies::apply_dependency_change(app, *manifest, build->binary_dir, change,
                                                       repository->first, approval);
}

}  // namespace qel::core
