// Preparation of a registered project's plugin packages for one engine installation:
// the lock is resolved anew or kept, its packages are made present and verified in
// the package store, and the managed environment index and the lock are written.
//
// Two leases are held to the end, both taken without waiting and in this order: the
// project lease (one package operation per project, across processes), then the
// store's shared operation lease (store maintenance is refused meanwhile). The
// resolution, the restore, the index and the lock are the shared plugin-preparation
// step (project_plugins/preparation.hpp). Nothing outside the store is written until
// the project's three documents have been read again and found unchanged; the index
// is written before the lock, so a failure in between leaves the old lock with the
// index it already had.
#include "qel/core/app/package_preparation.hpp"
#include "qel/base/test_hook.hpp"
#include "qel/base/fs.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qel/core/app/application.hpp"
#include "qel/core/project/documents.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/core/project_plugins/preparation.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core {

namespace package_preparation {

namespace {
base::TestHook<> recheck_hook{"package_preparation.recheck"};
base::TestHook<> checked_hook{"package_preparation.checked"};

void run_recheck_hook() { recheck_hook(); }
void run_checked_hook() { checked_hook(); }
}  // namespace


}  // namespace package_preparation

namespace {

namespace fs = std::filesystem;
using distribution::DistributionError;
using package_preparation::PackageOperation;
using project::ProjectError;
using project::Result;
using project_plugins::ProjectPluginEnvironment;

using project::ProjectError;

ProjectError refusal(std::string text) { return ProjectError(DistributionError::invalid(std::move(text))); }

constexpr std::string_view kChanged = "project dependencies changed during package preparation";

struct Request {
  const storage::Store& store;
  const fs::path& data;
  const fs::path& cache;
  std::string_view project_id;
  std::int64_t installation;
  PackageOperation operation;
  const distribution::TrustedProvider* provider;
};

Result<ProjectPluginEnvironment> prepare(const Request& request) {
  auto row = storage::projects::get(request.store, request.project_id);
  if (!row) return std::unexpected(ProjectError(std::move(row).error()));
  auto installation = storage::installations::get(request.store, request.installation);
  if (!installation) return std::unexpected(ProjectError(std::move(installation).error()));
  auto registered = project::read(row->manifest_path);
  if (!registered) return std::unexpected(std::move(registered).error());
  if (registered->id != request.project_id) return std::unexpected(refusal("project UUID changed"));

  auto lease = project_packages::project_lease(request.data, *registered);
  if (!lease) return std::unexpected(ProjectError(std::move(lease).error()));

  // The manifest as it is now that no other package operation can run on it.
  project_plugins::ProjectDocuments inputs;
  const fs::path manifest_path = registered->manifest_path;
  auto manifest_bytes = distribution::plugin::local::read_plugin_project_document(manifest_path);
  if (!manifest_bytes) return std::unexpected(ProjectError(std::move(manifest_bytes).error()));
  inputs.manifest = std::move(*manifest_bytes);
  auto manifest = project::parse_manifest_bytes(inputs.manifest, registered->manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  if (manifest->id != registered->id) return std::unexpected(refusal("project UUID changed"));

  auto files = project_packages::project_files(*manifest);
  if (!files) return std::unexpected(ProjectError(std::move(files).error()));
  auto requirements = distribution::plugin::local::read_plugin_project_document(files->requirements);
  if (!requirements) return std::unexpected(ProjectError(std::move(requirements).error()));
  inputs.requirements = std::move(*requirements);
  const std::string_view requirement_bytes = *inputs.requirements;
  auto lock_bytes = project_packages::read_optional(files->lock);
  if (!lock_bytes) return std::unexpected(ProjectError(std::move(lock_bytes).error()));
  inputs.lock = std::move(*lock_bytes);
  std::optional<distribution::plugin::PluginLock> previous;
  if (inputs.lock) {
    auto parsed = distribution::plugin::parse_plugin_lock(*inputs.lock);
    if (!parsed) return std::unexpected(ProjectError(std::move(parsed).error()));
    previous = std::move(*parsed);
  }

  auto build = project_packages::read_installed_build(installation->binary_dir);
  if (!build) return std::unexpected(ProjectError(std::move(build).error()));
  if (project::compatible(manifest->engine_version, build->version) != project::Compatibility::Yes)
    return std::unexpected(refusal("select an Engine build compatible with the project"));

  distribution::plugin::PluginLock lock;
  std::string new_lock_bytes;
  if (package_preparation::resolves(request.operation)) {
    if (!request.provider) return std::unexpected(refusal("resolution requires an authenticated repository"));
    auto resolved = project_plugins::resolve_lock(*request.provider, *build, requirement_bytes,
                                                  previous ? &*previous : nullptr,
                                                  request.operation == PackageOperation::Update);
    if (!resolved) return std::unexpected(ProjectError(std::move(resolved).error()));
    lock = std::move(resolved->lock);
    new_lock_bytes = std::move(resolved->json);
  } else {
    if (!previous) return std::unexpected(refusal("resolve this project before restoring its packages"));
    if (auto fresh = previous->check_requirements(requirement_bytes); !fresh)
      return std::unexpected(ProjectError(std::move(fresh).error()));
    lock = *previous;
    new_lock_bytes = *inputs.lock;
  }

  auto store = project_packages::package_store(request.data);
  if (!store) return std::unexpected(ProjectError(std::move(store).error()));
  auto store_lease = store->operation_lease(false);
  if (!store_lease) return std::unexpected(ProjectError(std::move(store_lease).error()));
  // The lock's folder is held from before the check that the documents are unchanged,
  // and the lock is written below it: a folder swapped for a link after that cannot
  // send the write out of the project.
  std::optional<base::fs::Fd> lock_dir;
  const auto recheck = [&]() -> distribution::Status {
    auto opened = base::fs::open_directory(files->lock.parent_path());
    if (!opened) return std::unexpected(std::move(opened).error());
    lock_dir.emplace(std::move(*opened));
    package_preparation::run_recheck_hook();
    auto unchanged = project_plugins::documents_unchanged(manifest_path, &*files, inputs, false);
    if (!unchanged) return std::unexpected(std::move(unchanged).error());
    if (!*unchanged) return std::unexpected(DistributionError::invalid(std::string(kChanged)));
    package_preparation::run_checked_hook();
    return {};
  };
  auto index_path = project_plugins::prepare_environment(
      *store, lock, new_lock_bytes, *build, request.provider, request.cache,
      request.operation == PackageOperation::Repair, request.data, *manifest, recheck);
  if (!index_path) return std::unexpected(ProjectError(std::move(index_path).error()));
  if (!inputs.lock || *inputs.lock != new_lock_bytes) {
    if (auto written = project_plugins::write_lock_at(lock_dir->get(), files->lock.filename().native(),
                                                      new_lock_bytes, project_plugins::LockWrite::Replace);
        !written)
      return std::unexpected(ProjectError(std::move(written).error()));
  }

  auto selected = project_plugins::resolution(lock, *build);
  if (!selected) return std::unexpected(ProjectError(std::move(selected).error()));
  ProjectPluginEnvironment environment{manifest->id, build->build_id, {}, std::move(*index_path)};
  for (const auto& artifact : (*selected)->artifacts) environment.artifacts.push_back(artifact.artifact);
  return environment;
}

}  // namespace

Result<ProjectPluginEnvironment> package_preparation::project_packages(const Application& app, std::string_view project_id, std::int64_t installation,
                                                               PackageOperation operation,
                                                               const distribution::TrustedProvider* provider) {
  const Request request{app.store(), app.paths().data, app.paths().cache, project_id, installation, operation, provider};
  return pooled(app.blocking(), [&request] { return prepare(request); });
}

}  // namespace qel::core
