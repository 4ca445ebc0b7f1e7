/*
 * Opens the plugin package store at its fixed place below the given data directory.
 */
#include "qel/core/project_plugins/store.hpp"

namespace qel::core::project_packages {

distribution::Result<distribution::PluginPackageStore> package_store(const std::filesystem::path& data) {
  return distribution::PluginPackageStore::open(data / "package-store");
}

}  // namespace qel::core::project_packages
