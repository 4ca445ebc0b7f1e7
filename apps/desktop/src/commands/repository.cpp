/*
 * Opens a command's provider on the blocking pool, classifying any failure, and builds the
 * refusals that carry the distribution code.
 */
#include "repository.hpp"

#include "qel/core/app/repository_choice.hpp"

namespace qel::desktop::commands {

std::expected<qel::distribution::TrustedProvider, CommandError> repository_provider(
    const Application& app, const core::repository_preferences::RepositorySource& source,
    const std::filesystem::path& trusted_root, const qel::distribution::tuf::CancelToken& cancel) {
  // The lambda borrows its arguments, the cancel token included; they stay valid because the
  // result is in hand before this function returns.
  auto opened = pooled(
      app.blocking(), [&] { return core::repository_choice::provider(app, source, trusted_root, cancel); });
  if (!opened) return std::unexpected(CommandError::classified(opened.error()));
  return std::move(*opened);
}

CommandError distribution_error(std::string message) {
  return CommandError::module(distribution_code, std::move(message));
}

CommandError distribution_poisoned() {
  return CommandError::module(distribution_code, std::string(poisoned_lock_message));
}

}  // namespace qel::desktop::commands
