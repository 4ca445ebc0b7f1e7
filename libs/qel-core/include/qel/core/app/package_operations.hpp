// The package operations of the plugins page, the samples page and the package-store
// panel over the application: the plugin and content catalogs of the saved
// repository for one registered installation, the two-step acquisition of one plugin
// version, and the store's pins, offline verification and maintenance.
//
// Every operation is synchronous and blocking (repository, database and file work);
// callers run it on the blocking pool. Failures are `ProjectError` values: the
// distribution library's errors wrapped as `PluginEnvironment`, the database's as
// `Storage`, this module's own refusals as `Invalid`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/app/package_catalog.hpp"
#include "qel/core/project/error.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/plugin_store/store.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::package_operations {

// The signed plugin artifacts of the saved repository for installation
// `installation`'s build (every build's with `include_other_builds`), each judged
// against that build and looked up in the package store, sorted as
// `PluginOffer::sort` orders them.
project::Result<std::vector<package_catalog::PluginOffer>> plugin_catalog(const Application& app,
                                                                          std::int64_t installation,
                                                                          bool include_other_builds);

// Resolves plugin `id` at exactly `version` (with what it depends on) for the
// installation's build from the saved repository's compatible candidates and answers
// the package plan. With `confirmed`, which must equal the plan's fingerprint byte for
// byte ("The signed resolution changed. Review the package plan again."), the lock's
// packages are then restored into the store (`repair` handed on) and the same plan
// answered.
project::Result<package_catalog::NativePackagePlan> acquire_plugin(const Application& app,
                                                                   std::int64_t installation, std::string_view id,
                                                                   std::string_view version,
                                                                   const std::optional<std::string>& confirmed,
                                                                   bool repair);

// The saved repository's samples or templates judged against installation
// `installation`: sorted by id (bytes), then version descending in the full
// version order (precedence, then build metadata).
project::Result<std::vector<package_catalog::ContentOffer>> content_catalog(const Application& app,
                                                                            std::int64_t installation,
                                                                            distribution::content::ContentKind kind);
// The order of `content_catalog`, stable.
void sort_content_offers(std::vector<package_catalog::ContentOffer>& offers);

// The package store's pin of `digest`: created when `retain`, removed otherwise.
project::Result<void> pin_package(const Application& app, std::string_view digest, bool retain);

// The current object of `digest` against its own signed inventory; writes nothing.
project::Result<void> verify_package(const Application& app, std::string_view digest);

// The store's inventory with each object's retention reasons, the registered
// projects' references read under the store's exclusive lease; with `apply`,
// removes up to `limit` unretained objects (only those of `digest` when given).
project::Result<distribution::plugin::store::PackageMaintenanceReport> maintain_packages(
    const Application& app, const std::optional<std::string>& digest, bool apply, std::uint64_t limit);

}  // namespace qel::core::package_operations
