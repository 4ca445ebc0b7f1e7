/*
 * Reads project package documents from disk through the plugin store's document reader. One
 * function treats a missing file as an empty result, the other requires the installed build's
 * manifest and parses it.
 */
#include "qel/core/project/documents.hpp"
#include "qel/base/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "qel/distribution/plugin_store/local.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::core::project_packages {

using distribution::DistributionError;

distribution::Result<std::optional<std::string>> read_optional(const std::filesystem::path& path) {
  if (auto st = base::fs::status(path, false); !st) {
    // Only a missing file counts as absent; any other failure, such as denied permission, is
    // returned as an error so that it is not mistaken for a missing document.
    if (st.error().io_code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(DistributionError::io(st.error().io_code()));
  }
  auto bytes = distribution::plugin::local::read_plugin_project_document(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::optional<std::string>(std::move(*bytes));
}

distribution::Result<distribution::model::BuildManifest> read_installed_build(
    const std::filesystem::path& binary_dir) {
  auto bytes =
      distribution::plugin::local::read_plugin_project_document(binary_dir / "qelBuildManifest.json");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return distribution::validation::parse_build(*bytes);
}

}  // namespace qel::core::project_packages
