// The signed repository of a command that names one, and the refusals of the
// distribution and maintenance families.
//
// `repository_provider` runs the core's choice (the saved repository with its pinned
// root identity when the command names exactly the saved source and root, else the
// named pair opened afresh) on the blocking pool, and classifies its failure. The
// returned provider holds its root's trust state until the caller drops it. A
// caller that can be cancelled passes its switch, which stops the opening's metadata
// refresh wherever it waits.
//
// `distribution_error` is a refusal of these families' own: code "distribution",
// the given text, neither classified nor logged as a failed command.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "qel/core/records/repository_preferences.hpp"
#include "qel/desktop/command_error.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "family.hpp"

namespace qel::desktop::commands {

std::expected<qel::distribution::TrustedProvider, CommandError> repository_provider(
    const Application& app, const core::repository_preferences::RepositorySource& source,
    const std::filesystem::path& trusted_root,
    const qel::distribution::tuf::CancelToken& cancel = qel::distribution::tuf::CancelToken());

CommandError distribution_error(std::string message);
// The same code with the poisoned-lock message.
CommandError distribution_poisoned();

}  // namespace qel::desktop::commands
