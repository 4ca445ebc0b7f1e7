/*
 * Takes a signed engine release from its identity check to a registered installation. plan_release
 * verifies the release against what the caller expected and works out its plan; install_release
 * checks the budget, prepares an optional profile, fetches the archives and hands them to
 * install::install_planned. Slow steps go through the blocking pool, and hooks let the caller
 * follow the steps, cancel between them or refuse just before publication. A changed release and
 * an exceeded budget are errors of their own kind, apart from maintenance failures.
 */
#include "qel/core/app/engine_installation.hpp"

#include <utility>

#include "qel/core/app/application.hpp"
#include "qel/distribution/staging/staging.hpp"

namespace qel::core::engine_installation {

namespace {

using maintenance::MaintenanceError;

// Gives a cancel noticed between two steps the download layer's own cancel error, so callers need
// to know only one form of it.
std::unexpected<MaintenanceError> cancelled() {
  return std::unexpected(MaintenanceError(distribution::download::cancelled_error()));
}

// A task that ends by an exception is the installation worker's failure, whichever
// step it ran.
template <class F>
auto pooled(const Application& app, F&& work) {
  // The result has two layers: the outer error means that the task itself broke down, the inner
  // one is what the work returned. Callers check the outer layer first, then the inner.
  return core::pooled<install::InstallError>(app.blocking(), std::forward<F>(work));
}

// An expected digest is compared with the sha256 alone; an expected Target must agree in full.
bool matches(const distribution::model::Target& signed_target, const Expected& expected) {
  if (const auto* digest = std::get_if<std::string>(&expected)) return signed_target.sha256 == *digest;
  return signed_target == std::get<distribution::model::Target>(expected);
}

}  // namespace

// Gives the caller's wording for the two refusals. A plain failure has no such text and yields
// nullopt, as does a value outside the enumeration.
std::optional<std::string_view> Error::refusal(const Refusals& texts) const {
  switch (kind()) {
    case Kind::Changed:
      return texts.changed;
    case Kind::OverBudget:
      return texts.over_budget;
    case Kind::Failed:
      return std::nullopt;
  }
  return std::nullopt;
}

// Keeps the release and its plan together, so that what is installed is what was checked here. The
// identity is compared before planning: a changed release gives ReleaseChanged, even if the
// selection would not fit it either.
Result<Planned> plan_release(const Application& app, const distribution::TrustedProvider& repository,
                             distribution::model::Channel channel, const std::string& release_id,
                             const Expected& expected, std::span<const std::string> components) {
  auto release = pooled(app, [&] { return repository.verified_release(channel, release_id); });
  if (!release) return std::unexpected(MaintenanceError(std::move(release.error())));
  if (!*release) return std::unexpected(MaintenanceError(std::move(release->error())));
  if (!matches((*release)->target, expected)) return std::unexpected(ReleaseChanged{});
  auto plan = (*release)->manifest.plan(components);
  if (!plan) return std::unexpected(MaintenanceError(std::move(plan.error())));
  return Planned{std::move(**release), std::move(*plan)};
}

namespace {

// The road past its budget check: `plan` is within `budget`.
maintenance::Result<install::InstalledRelease> install_within_budget(
    const Application& app, const distribution::TrustedProvider& repository,
    const distribution::VerifiedRelease& release, std::span<const std::string> selection,
    const distribution::model::InstallPlan& plan, std::uint64_t budget, const Hooks& hooks,
    const std::optional<release_profiles::ApprovedProfile>& profile) {
  // An unusable root is found here, before the profile and the archives cost any transfer.
  // Publication checks it again under the installation lock.
  if (auto usable = install::check_managed_root(app.paths().data); !usable)
    return std::unexpected(MaintenanceError(std::move(usable.error())));

  // Held to the end: the profile's packages cannot be collected before the engine
  // that installed them is registered.
  std::optional<distribution::plugin::store::LeaseGuard> profile_lease;
  if (profile) {
    if (hooks.profile_stage) hooks.profile_stage();
    auto lease = pooled(app, [&] {
      // The profile gets what the engine leaves: a budget of 100 and a plan of 70 give it 30. The
      // subtraction is unsigned, so a plan of 120 would give 18446744073709551596, which is why
      // install_release checks the budget first.
      return release_profiles::prepare_release_profile(app, repository, release, *profile, selection,
                                                       budget - plan.installed_bytes, hooks.cancel);
    });
    if (!lease) return std::unexpected(std::move(lease.error()));
    if (!*lease) return std::unexpected(MaintenanceError(std::move(lease->error())));
    // Moved into the optional outside this block, since a lease local to the block would end
    // before the fetch.
    profile_lease.emplace(std::move(**lease));
  }

  auto directory = app.archive_cache_directory();
  if (!directory) return std::unexpected(MaintenanceError(std::move(directory.error())));
  auto cache = distribution::DownloadCache::open(*directory);
  if (!cache) return std::unexpected(MaintenanceError(std::move(cache.error())));
  // Opening the cache takes no cancel token, so a cancel made meanwhile is picked up here, before
  // the fetch starts.
  if (hooks.cancel.cancelled()) return cancelled();

  distribution::download::FetchOptions options;
  options.cancel = hooks.cancel;
  // The fetched archives stay in this variable until the function returns, as install_planned only
  // borrows them.
  auto archives = pooled(app, [&] { return cache->fetch_plan(repository, plan, hooks.progress, options); });
  if (!archives) return std::unexpected(std::move(archives.error()));
  if (!*archives) return std::unexpected(MaintenanceError(std::move(archives->error())));
  if (hooks.cancel.cancelled()) return cancelled();

  // The caller's last chance to refuse. After this hook hooks.cancel is not looked at again:
  // publication and registration get no token and run to their end.
  if (hooks.ready)
    if (auto ready = hooks.ready(); !ready) return std::unexpected(std::move(ready.error()));
  auto installed = install::install_planned(app, release, plan, **archives, budget, hooks.publishing);
  if (!installed) return std::unexpected(MaintenanceError(std::move(installed.error())));
  return std::move(*installed);
}

}  // namespace

Result<install::InstalledRelease> install_release(const Application& app,
                                                  const distribution::TrustedProvider& repository,
                                                  const distribution::VerifiedRelease& release,
                                                  std::span<const std::string> selection,
                                                  const distribution::model::InstallPlan& plan, std::uint64_t budget,
                                                  const Hooks& hooks,
                                                  const std::optional<release_profiles::ApprovedProfile>& profile) {
  // The road's one look at the budget, before anything is fetched or written: the
  // profile gets what the plan leaves of it, which a plan past it would wrap around.
  // Staging holds the plan to the same budget on its own account.
  if (!distribution::staging::within_budget(plan, budget)) return std::unexpected(OverBudget{});
  // The inner road knows only maintenance errors, so OverBudget can come from nowhere but the
  // check above.
  auto installed = install_within_budget(app, repository, release, selection, plan, budget, hooks, profile);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return std::move(*installed);
}

// Plans and installs in one call. `planned` owns the release and the plan that the other overload
// borrows, and a planning error ends it before the budget is looked at.
Result<install::InstalledRelease> install_release(const Application& app,
                                                  const distribution::TrustedProvider& repository,
                                                  const Request& request, const Hooks& hooks) {
  auto planned = plan_release(app, repository, request.channel, request.release_id, request.expected,
                              request.components);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return install_release(app, repository, planned->release, request.components, planned->plan, request.budget,
                         hooks, request.profile);
}

}  // namespace qel::core::engine_installation
