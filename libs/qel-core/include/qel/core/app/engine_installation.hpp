// The one road of a managed engine installation from a verified release, taken by a
// fresh installation, a repair and an upgrade alike: the managed root checked, the
// approved installation profile prepared (fresh installations only), every archive
// of the plan fetched into the archive cache, the caller's last check, and the
// release published and registered by `install::install_verified`.
//
// The caller has verified the release and planned it within its budget, and keeps
// the repository open until the call returns. Before publication only the package
// store (the profile's packages) and the archive cache are written; a failure before
// it leaves the installations, the journals and the projects as they were, and the
// archives fetched stay verified in the cache for a later attempt. The profile's
// lease and the archives' cache leases are released when the call returns.
//
// Errors are `maintenance::MaintenanceError`: its wrapping variants keep the inner
// error's display text and code, so a fresh installation reports the lower layers'
// failures exactly as they are.
//
// Blocks the caller; the profile stage and the transfers run on the application's
// blocking pool and publication as `install::install_verified` says. Any thread that
// is not itself a pool task may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/app/release_profiles.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::engine_installation {

// What the caller adds to the road.
struct Road {
  // The profile the user approved in the release preview; none: no profile stage.
  std::optional<release_profiles::ApprovedProfile> profile;
  // Told once, just before the profile stage.
  std::function<void()> profile_stage;
  // Every report of every archive of the plan; must not block.
  distribution::PlanProgressCallback progress;
  // Stops the profile stage, and a transfer mid-way (the cache keeps its partial
  // file); also looked at before and after the transfers. A stop is the cache's
  // cancelled error. Never looked at once `ready` has run.
  distribution::download::CancelToken cancel;
  // Runs once every archive is cached, just before publication; its refusal ends the
  // installation unpublished. None: publication follows at once.
  std::function<maintenance::Result<void>()> ready;
};

// Installs `release` with `selection`, planned as `plan` whose installed bytes are
// within `budget` (the profile gets what is left of it), from `repository`, in this
// order: `install::check_managed_root` (before anything is fetched or written), the
// profile stage, the archive cache opened at `Application::archive_cache_directory`
// (its readiness probe first), the transfers of `plan` in plan order, `road.ready`,
// then `install::install_verified`.
maintenance::Result<install::InstalledRelease> install_release(
    const Application& app, const distribution::TrustedProvider& repository,
    const distribution::VerifiedRelease& release, std::span<const std::string> selection,
    const distribution::model::InstallPlan& plan, std::uint64_t budget, const Road& road);

}  // namespace qel::core::engine_installation
