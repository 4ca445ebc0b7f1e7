/*
 * Picks the provider for a repository source and trusted root, and saves, replaces or clears the
 * repository preferences. A request is first compared with the saved choice: a match goes through
 * the application's configured repository, and anything else is opened directly from the given
 * source and root. Saving resolves the paths, opens the repository once to learn its root
 * identity, and writes the settings last, so a failure in an earlier step leaves the stored choice
 * as it was.
 */
#include "qel/core/app/repository_choice.hpp"

#include <string_view>
#include <system_error>
#include <vector>

#include "qel/base/fs.hpp"
#include "qel/core/app/application.hpp"
#include "qel/storage/settings.hpp"

namespace qel::core::repository_choice {

namespace fs = std::filesystem;
using repository_preferences::RepositoryPreferences;
using repository_preferences::RepositorySource;
using repository_preferences::SavedRepository;

namespace {

// The significant components: "/" for an absolute path, then every non-empty piece
// between separators except a "." that is not the first.
std::vector<std::string_view> components(std::string_view path) {
  // The pieces are views into `path`, so its text must outlive the result.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t at = 0;
  // When `at` equals the size, the piece is empty and dropped, and the next step ends the loop.
  // "/a//b/./c/" gives "/", "a", "b", "c", while "./a" keeps its leading "." and so differs from
  // "a".
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view piece = path.substr(at, end - at);
    if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(piece);
    at = end + 1;
  }
  return out;
}

project::Result<fs::path> canonical(const fs::path& path) {
  auto resolved = base::fs::canonical(path);
  // The error names the path as the caller gave it, since there is no resolved one to show.
  if (!resolved) return std::unexpected(project::ProjectError::io_at(resolved.error().io_code(), path));
  return std::move(*resolved);
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

bool names_saved(const SavedRepository& saved, const RepositorySource& source, const fs::path& trusted_root) {
  const RepositorySource& kept = saved.preferences.source;
  if (kept.kind != source.kind) return false;
  // An https location must match character for character. A local one is compared by components,
  // without touching the disk, so "/srv/repo/" matches "/srv/repo".
  const bool same_source = kept.kind == RepositorySource::Kind::Https ? kept.location == source.location
                                                                        : same_path(kept.location, source.location);
  return same_source && same_path(saved.preferences.trusted_root, trusted_root);
}

project::Result<distribution::TrustedProvider> provider(const Application& app, const RepositorySource& source,
                                                        const fs::path& trusted_root,
                                                        const distribution::tuf::CancelToken& cancel) {
  auto saved = app.repository_preferences();
  if (!saved) return std::unexpected(std::move(saved).error());
  if (*saved && names_saved(**saved, source, trusted_root)) {
    auto configured = app.configured_repository(cancel);
    if (!configured) return std::unexpected(std::move(configured).error());
    return std::move(configured->first);
  }
  return app.open_repository(source, trusted_root, cancel);
}

project::Result<std::optional<SavedRepository>> set_repository_preferences(
    const Application& app, const std::optional<RepositoryPreferences>& preferences) {
  if (!preferences) {
    if (auto cleared = storage::settings::set_distribution_preferences(app.store(), std::nullopt); !cleared)
      return std::unexpected(project::ProjectError(std::move(cleared).error()));
    return std::nullopt;
  }
  auto root = canonical(preferences->trusted_root);
  if (!root) return std::unexpected(std::move(root).error());
  RepositorySource source = preferences->source;
  // Only a local location is a path to resolve; an https one is stored as given.
  if (source.kind == RepositorySource::Kind::Local) {
    auto directory = canonical(source.location);
    if (!directory) return std::unexpected(std::move(directory).error());
    source.location = directory->string();
  }
  SavedRepository saved{{std::move(source), root->string(), preferences->channel}, {}};
  {
    // A repository that cannot be opened is not saved; one that can supplies the identity left
    // empty above.
    auto opened = app.open_repository(saved.preferences.source, *root);
    if (!opened) return std::unexpected(std::move(opened).error());
    saved.root_identity = opened->root_identity();
  }  // the provider and its lock are gone before the database is written
  if (auto stored = storage::settings::set_distribution_preferences(app.store(), repository_preferences::to_json(saved));
      !stored)
    return std::unexpected(project::ProjectError(std::move(stored).error()));
  return saved;
}

}  // namespace qel::core::repository_choice
