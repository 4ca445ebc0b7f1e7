// Content packages (samples and templates) for projects: what an installation of a
// content package reports, and which engine components a registered build provides,
// which decides whether a package fits it.
//
// `install_content` installs a package into the application's package store; project
// creation from an installed package is project_creation.hpp. Everything here is
// synchronous and blocking.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/core/project/error.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/storage/installations.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::content_packages {

// One package as installed in the package store.
struct InstalledContent {
  std::string digest;  // SHA-256 of its signed document: its key in the store
  distribution::content::ContentPackage package;
};

// The components the installation provides. A managed installation lists them in its
// marker "qelInstallation.json" (in its SDK root when it has one, else in its binary
// directory), whose build must still equal `build` ("the Engine build no longer
// matches its installation receipt"). Any other build provides the component of each
// entry point of `build` whose file exists as a regular file (links followed), in
// the entry points' name order, repeats kept.
project::Result<std::vector<std::string>> installation_components(
    const storage::InstallationRecord& installation, const distribution::model::BuildManifest& build);

// Installs the signed sample or template `kind`/`id`/`version` of `provider` into the
// application's package store under its shared operation lease; a package already
// installed from this provider's trust root is not downloaded again. Blocking.
project::Result<InstalledContent> install_content(const Application& app,
                                                  const distribution::TrustedProvider& provider,
                                                  distribution::content::ContentKind kind, std::string_view id,
                                                  std::string_view version);

}  // namespace qel::core::content_packages

namespace qel::base::record {

template <>
struct Fields<core::content_packages::InstalledContent> {
  using R = core::content_packages::InstalledContent;
  static constexpr std::string_view name = "InstalledContent";
  static constexpr auto fields = std::tuple{required("digest", &R::digest), required("package", &R::package)};
};

}  // namespace qel::base::record
