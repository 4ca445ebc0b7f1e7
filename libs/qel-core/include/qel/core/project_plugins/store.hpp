// The package store of the data directory, "<data>/package-store", as the project
// package operations open it. Blocking; the store's own errors pass through.
#pragma once

#include <filesystem>

#include "qel/distribution/base/result.hpp"
#include "qel/distribution/plugin_store/store.hpp"

namespace qel::core::project_packages {

distribution::Result<distribution::PluginPackageStore> package_store(const std::filesystem::path& data);

}  // namespace qel::core::project_packages
