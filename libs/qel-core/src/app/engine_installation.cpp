#include "qel/core/app/engine_installation.hpp"

#include <utility>

#include "qel/core/app/application.hpp"

namespace qel::core::engine_installation {

namespace {

using maintenance::MaintenanceError;

std::unexpected<MaintenanceError> cancelled() {
  return std::unexpected(MaintenanceError::distribution(distribution::download::cancelled_error()));
}

}  // namespace

maintenance::Result<install::InstalledRelease> install_release(
    const Application& app, const distribution::TrustedProvider& repository,
    const distribution::VerifiedRelease& release, std::span<const std::string> selection,
    const distribution::model::InstallPlan& plan, std::uint64_t budget, const Road& road) {
  if (auto usable = install::check_managed_root(app.paths().data); !usable)
    return std::unexpected(MaintenanceError::install(std::move(usable.error())));

  // Held to the end: the profile's packages cannot be collected before the engine
  // that installed them is registered.
  std::optional<distribution::plugin::store::LeaseGuard> profile_lease;
  if (road.profile) {
    if (road.profile_stage) road.profile_stage();
    auto lease = app.blocking().run([&] {
      return release_profiles::prepare_release_profile(app, repository, release, *road.profile,
                                                       selection, budget - plan.installed_bytes,
                                                       road.cancel);
    });
    if (!lease)
      return std::unexpected(
          MaintenanceError::project(project::ProjectError::task(std::move(lease.error()))));
    if (!*lease) return std::unexpected(MaintenanceError::project(std::move(lease->error())));
    profile_lease.emplace(std::move(**lease));
  }

  // The readiness probe fails only as the store.
  auto directory = app.archive_cache_directory();
  if (!directory)
    return std::unexpected(MaintenanceError::storage(*directory.error().storage_error()));
  auto cache = distribution::DownloadCache::open(*directory);
  if (!cache) return std::unexpected(MaintenanceError::distribution(std::move(cache.error())));
  if (road.cancel.cancelled()) return cancelled();

  distribution::download::FetchOptions options;
  options.cancel = road.cancel;
  auto archives = app.blocking().run(
      [&] { return cache->fetch_plan(repository, plan, road.progress, options); });
  if (!archives)
    return std::unexpected(
        MaintenanceError::install(install::InstallError::task(std::move(archives.error()))));
  if (!*archives)
    return std::unexpected(MaintenanceError::distribution(std::move(archives->error())));
  if (road.cancel.cancelled()) return cancelled();

  if (road.ready)
    if (auto ready = road.ready(); !ready) return std::unexpected(std::move(ready.error()));
  auto installed = install::install_verified(app, release, selection, **archives, budget);
  if (!installed) return std::unexpected(MaintenanceError::install(std::move(installed.error())));
  return std::move(*installed);
}

}  // namespace qel::core::engine_installation
