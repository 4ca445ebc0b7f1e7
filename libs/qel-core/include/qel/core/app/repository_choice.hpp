// Which signed repository a command works against, and saving the user's choice.
//
// A command that names a repository (a source and a trusted root) reuses the saved
// repository, with its pinned root identity, only when it names exactly the saved
// source and root: the same kind, an equal URL text byte for byte or an equal
// directory path, and an equal root path. Paths are compared component by component
// without touching the disk: repeated separators, a trailing separator and "."
// components after the first are not significant; nothing is made absolute or
// resolved. Because saved paths are canonical, another spelling of the same place
// opens the repository afresh, trusting the given root on its own.
//
// Saving canonicalises the root and a local directory, opens and verifies the
// repository, and stores the record with the opened root's identity after the
// provider is closed, so the trust state is free while the database is written. A
// failure stores nothing.
//
// Each call blocks: it reads the database, the root file and the signed metadata.
#pragma once

#include <filesystem>
#include <optional>

#include "qel/core/records/repository_preferences.hpp"
#include "qel/core/project/error.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::repository_choice {

// Equal as paths, by the component rule above.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `source` and `trusted_root` name the saved repository.
bool names_saved(const repository_preferences::SavedRepository& saved,
                 const repository_preferences::RepositorySource& source, const std::filesystem::path& trusted_root);

// The repository a command names: the saved route (`Application::configured_repository`,
// which checks the root identity) when it names the saved one, else the given source
// opened with the given root. A saved record that cannot be read fails every call.
// `cancel` stops the opening's metadata refresh wherever it waits.
project::Result<distribution::TrustedProvider> provider(
    const Application& app, const repository_preferences::RepositorySource& source,
    const std::filesystem::path& trusted_root,
    const distribution::tuf::CancelToken& cancel = distribution::tuf::CancelToken());

// Saves `preferences` (nothing: forgets the saved repository) and returns what was
// stored. A settings row that does not change is the store's missing-row error.
project::Result<std::optional<repository_preferences::SavedRepository>> set_repository_preferences(
    const Application& app, const std::optional<repository_preferences::RepositoryPreferences>& preferences);

}  // namespace qel::core::repository_choice
