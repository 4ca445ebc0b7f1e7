/*
 * Answers package requests for one engine installation or for the shared package store: listing
 * plugin and content offers, planning and installing a single plugin version, and pinning,
 * verifying and maintaining stored packages. No state is kept between calls; the store, the
 * installation row and its build are opened or read afresh when a request needs them. Steps run in
 * sequence, and the first one that fails ends the request with its error, converted to a project
 * error where it came from another layer. Installing takes two calls to the same function: the
 * first returns a plan, the second passes back that plan's fingerprint.
 */
#include "qel/core/app/package_operations.hpp"

#include <algorithm>

#include "qel/core/app/application.hpp"
#include "qel/core/app/content_packages.hpp"
#include "qel/core/project/documents.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/distribution/plugin_resolve/resolve.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core::package_operations {

namespace plugin = distribution::plugin;
using package_catalog::ContentOffer;
using package_catalog::NativePackagePlan;
using package_catalog::PluginOffer;
using project::ProjectError;
using project::ProjectError;

namespace {

// What every catalog and acquisition starts from: the installation's row, its build
// and the package store.
struct Installed {
  storage::InstallationRecord row;
  distribution::model::BuildManifest build;
  // Opened from the application's data directory, so it is the same store whichever installation
  // was asked for.
  distribution::PluginPackageStore store;
};

// The row has to come first because its binary_dir says where the build manifest is read from. The
// store does not depend on either, but a failure in any of the three leaves the caller with no
// partial context.
project::Result<Installed> installed(const Application& app, std::int64_t installation) {
  auto row = storage::installations::get(app.store(), installation);
  if (!row) return std::unexpected(ProjectError(std::move(row).error()));
  auto build = project_packages::read_installed_build(row->binary_dir);
  if (!build) return std::unexpected(ProjectError(std::move(build).error()));
  auto store = project_packages::package_store(app.paths().data);
  if (!store) return std::unexpected(ProjectError(std::move(store).error()));
  return Installed{std::move(*row), std::move(*build), std::move(*store)};
}

project::Result<distribution::PluginPackageStore> open_store(const Application& app) {
  auto store = project_packages::package_store(app.paths().data);
  if (!store) return std::unexpected(ProjectError(std::move(store).error()));
  return std::move(*store);
}

// Adapts store calls that yield no value: success stays empty, and only the error changes type.
project::Result<void> status(distribution::Status done) {
  if (!done) return std::unexpected(ProjectError(std::move(done).error()));
  return {};
}

// The requirements of one plugin at exactly one version: the resolver's input, so
// that the plan depends only on the plugin, the version, the build and the
// repository's contents.
std::string single_plugin_requirements(const plugin::PluginId& id, const plugin::Version& version) {
  plugin::ProjectPluginRequirements requirements;
  plugin::VersionRange exact;
  // Only the exact bound is set; the rest of the range keeps its defaults.
  exact.exact = version;
  requirements.plugins.push_back({id, std::move(exact), plugin::DependencyMode::Required, std::nullopt});
  // Serialized because the resolver takes requirements as text, the form in which a project's own
  // document is read.
  return base::record::compact(requirements);
}

}  // namespace

project::Result<std::vector<PluginOffer>> plugin_catalog(const Application& app, std::int64_t installation,
                                                         bool include_other_builds) {
  // The repository is checked before the installation, so when both are unusable the caller sees
  // the repository's error.
  auto repository = app.configured_repository();
  if (!repository) return std::unexpected(std::move(repository).error());
  auto context = installed(app, installation);
  if (!context) return std::unexpected(std::move(context).error());
  // Thousands of signed documents, each read and checked on its own: spread over the
  // blocking pool.
  auto artifacts = plugin::trust::verified_plugin_catalog(repository->first, context->build.build_id,
                                                          include_other_builds, app.spread());
  if (!artifacts) return std::unexpected(ProjectError(std::move(artifacts).error()));
  return package_catalog::plugin_offers(*artifacts, context->build, context->store, app.spread());
}

// Without `confirmed` this only plans: it returns before the download cache is opened, and
// `repair` has no effect. With it, everything is resolved again and the restore runs only if the
// new plan has the same fingerprint.
project::Result<NativePackagePlan> acquire_plugin(const Application& app, std::int64_t installation,
                                                  std::string_view id, std::string_view version,
                                                  const std::optional<std::string>& confirmed, bool repair) {
  auto repository = app.configured_repository();
  if (!repository) return std::unexpected(std::move(repository).error());
  // A reference into `repository`, which must therefore stay alive until the restore below is
  // done.
  const distribution::TrustedProvider& provider = repository->first;
  auto row = storage::installations::get(app.store(), installation);
  if (!row) return std::unexpected(ProjectError(std::move(row).error()));
  auto build = project_packages::read_installed_build(row->binary_dir);
  if (!build) return std::unexpected(ProjectError(std::move(build).error()));
  auto plugin_id = plugin::PluginId::parse(id);
  if (!plugin_id) return std::unexpected(ProjectError(std::move(plugin_id).error()));
  auto plugin_version = plugin::Version::parse(version);
  if (!plugin_version) return std::unexpected(ProjectError(std::move(plugin_version).error()));
  const std::string requirements = single_plugin_requirements(*plugin_id, *plugin_version);

  auto candidates = plugin::trust::verified_plugin_candidates(provider, *build);
  if (!candidates) return std::unexpected(ProjectError(std::move(candidates).error()));
  // No project's lock is passed in, so what a project has already locked cannot sway the result.
  auto lock = plugin::resolve::resolve_plugins(requirements, *build, *candidates, nullptr, false);
  if (!lock) return std::unexpected(ProjectError(std::move(lock).error()));
  auto store = open_store(app);
  if (!store) return std::unexpected(std::move(store).error());
  auto plan = package_catalog::package_plan(*lock, *build, *candidates, *store);
  if (!plan || !confirmed) return plan;

  // The confirmed plan itself is not kept, only compared. If the repository's contents moved the
  // fingerprint from A to B between the two calls, the request stops here, before anything is
  // restored. An empty string still counts as a confirmation and is compared like any other.
  if (*confirmed != plan->fingerprint)
    return std::unexpected(project::invalid("The signed resolution changed. Review the package plan again."));
  auto cache = distribution::DownloadCache::open(app.paths().archive_cache());
  if (!cache) return std::unexpected(ProjectError(std::move(cache).error()));
  auto restored = store->restore(*lock, *build, &provider, *cache, repair);
  if (!restored) return std::unexpected(ProjectError(std::move(restored).error()));
  // This plan was computed before the restore and is not refreshed by it.
  return plan;
}

// Orders by id ascending, then newest version first. For one id with 1.0.0 and 2.0.0, comparing
// 2.0.0 to 1.0.0 gives a positive result, so 2.0.0 goes in front. Offers equal in both keep their
// incoming order.
void sort_content_offers(std::vector<ContentOffer>& offers) {
  // Each offer's version parsed once; the texts come from validated documents.
  std::vector<std::pair<plugin::Version, ContentOffer>> keyed;
  keyed.reserve(offers.size());
  for (ContentOffer& offer : offers) {
    auto version = plugin::Version::parse(offer.version);
    // An offer whose version does not parse is kept and sorted as a default Version, not dropped.
    keyed.emplace_back(version ? std::move(*version) : plugin::Version{}, std::move(offer));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.id != b.second.id) return a.second.id < b.second.id;
    return (a.first <=> b.first) > 0;
  });
  // The vector still holds the moved-from offers; without clearing, the sorted ones would be
  // appended behind them.
  offers.clear();
  for (auto& [version, offer] : keyed) offers.push_back(std::move(offer));
}

project::Result<std::vector<ContentOffer>> content_catalog(const Application& app, std::int64_t installation,
                                                           distribution::content::ContentKind kind) {
  auto repository = app.configured_repository();
  if (!repository) return std::unexpected(std::move(repository).error());
  auto context = installed(app, installation);
  if (!context) return std::unexpected(std::move(context).error());
  auto components = content_packages::installation_components(context->row, context->build);
  if (!components) return std::unexpected(std::move(components).error());
  auto packages = repository->first.verified_content_catalog(kind, app.spread());
  if (!packages) return std::unexpected(ProjectError(std::move(packages).error()));
  auto offers = package_catalog::content_offers(*packages, context->build, *components, context->store);
  // The error must leave here, since sorting dereferences the result.
  if (!offers) return offers;
  sort_content_offers(*offers);
  return offers;
}

project::Result<void> pin_package(const Application& app, std::string_view digest, bool retain) {
  auto store = open_store(app);
  if (!store) return std::unexpected(std::move(store).error());
  return status(store->pin(digest, retain));
}

project::Result<void> verify_package(const Application& app, std::string_view digest) {
  auto store = open_store(app);
  if (!store) return std::unexpected(std::move(store).error());
  return status(store->verify_installed_package(digest));
}

// A limit of 4,294,967,297 reaches the store as 257, where a plain cast to 32 bits would have made
// it 1.
project::Result<distribution::plugin::store::PackageMaintenanceReport> maintain_packages(
    const Application& app, const std::optional<std::string>& digest, bool apply, std::uint64_t limit) {
  auto store = open_store(app);
  if (!store) return std::unexpected(std::move(store).error());
  // Any limit above the store's range is refused as one: a large value must not wrap
  // into the range when narrowed.
  const auto narrowed = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 257));
  // Handed to the store as a callback, so the project registry is read only when maintenance asks
  // for it. It captures `app` by reference and must not outlive this call.
  auto references = [&app]() -> distribution::Result<plugin::store::PackageReferences> {
    auto projects = storage::projects::list(app.store());
    // An unreadable registry is an error, not an empty list: otherwise packages that projects
    // still use would look unreferenced.
    if (!projects)
      return std::unexpected(
          distribution::DistributionError::invalid("cannot inspect project registry: " + projects.error().display()));
    return project_plugins::package_references(app.paths().data, *projects);
  };
  // Stays empty when no digest was given; otherwise it views the caller's string without copying
  // it.
  std::optional<std::string_view> only;
  if (digest) only = *digest;
  auto report = store->maintain(only, apply, narrowed, references);
  if (!report) return std::unexpected(ProjectError(std::move(report).error()));
  return std::move(*report);
}

}  // namespace qel::core::package_operations
