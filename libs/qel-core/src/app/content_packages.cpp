/*
 * Finds which components an installation has, and installs content packages into the package
 * store. The component list comes from the installation's receipt when there is one, otherwise
 * from the entry point files present on disk. An install takes a verified package from the
 * provider, puts it into the store under a lease and reads it back by its digest.
 */
#include "qel/core/app/content_packages.hpp"
#include "qel/base/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "qel/core/app/application.hpp"
#include "qel/core/project/documents.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/plugin_store/local.hpp"

namespace qel::core {

namespace fs = std::filesystem;
using project::ProjectError;

namespace content_packages {

project::Result<std::vector<std::string>> installation_components(
    const storage::InstallationRecord& installation, const distribution::model::BuildManifest& build) {
  const fs::path binary_dir = installation.binary_dir;
  // The receipt is looked for under the SDK root when one is recorded, else beside the binaries.
  const fs::path marker =
      fs::path(installation.sdk_root ? *installation.sdk_root : installation.binary_dir) / "qelInstallation.json";
  if (auto st = base::fs::status(marker, false); !st) {
    // Only a missing receipt leads to the fallback. Another failure, such as a denied permission,
    // is returned, so that a managed installation is not taken for an unmanaged one.
    if (const std::error_code code = st.error().io_code();
        code != std::errc::no_such_file_or_directory)
      return std::unexpected(ProjectError::io_at(code, marker));
    // Not a managed installation: what its entry points' files show.
    std::vector<std::string> components;
    for (const auto& [name, entry] : build.entry_points) {
      const fs::path file = binary_dir / entry.path;
      // An entry point whose file is missing or not a regular file is left out without an error.
      // Two entry points of one component add its name twice.
      if (auto st = base::fs::status(file, true); st && S_ISREG(st->st_mode))
        components.push_back(entry.component);
    }
    return components;
  }
  auto bytes = distribution::plugin::local::read_plugin_project_document(marker);
  if (!bytes) return std::unexpected(ProjectError(std::move(bytes).error()));
  auto parsed = distribution::validation::parse_installation(*bytes);
  if (!parsed) return std::unexpected(ProjectError(std::move(parsed).error()));
  // A receipt for a different build would give a component list that does not belong to `build`,
  // so the two must be equal as a whole.
  if (!(parsed->build == build))
    return std::unexpected(project::invalid("the Engine build no longer matches its installation receipt"));
  return std::move(parsed->components);
}

}  // namespace content_packages

project::Result<content_packages::InstalledContent> content_packages::install_content(const Application& app,
    const distribution::TrustedProvider& provider, distribution::content::ContentKind kind, std::string_view id,
    std::string_view version) {
  auto verified = provider.verified_content_package(kind, id, version);
  if (!verified) return std::unexpected(ProjectError(std::move(verified).error()));
  // The verified target's digest is the key for reading the package back and is also returned to
  // the caller.
  const std::string digest = verified->target.sha256;
  auto store = project_packages::package_store(app.paths().data);
  if (!store) return std::unexpected(ProjectError(std::move(store).error()));
  // Held until the package is read back, so maintenance cannot remove it in between.
  auto lease = store->operation_lease(false);
  if (!lease) return std::unexpected(ProjectError(std::move(lease).error()));
  auto cache = distribution::DownloadCache::open(app.paths().archive_cache());
  if (!cache) return std::unexpected(ProjectError(std::move(cache).error()));
  if (auto installed = store->install_content(*verified, provider, *cache); !installed)
    return std::unexpected(ProjectError(std::move(installed).error()));
  auto installed = store->installed_content(digest);
  if (!installed) return std::unexpected(ProjectError(std::move(installed).error()));
  // The lookup can succeed and still find nothing; that is an error here, since the result must
  // carry a package.
  if (!*installed) return std::unexpected(project::invalid("installed content disappeared"));
  return content_packages::InstalledContent{digest, std::move((*installed)->first)};
}

}  // namespace qel::core
