// Private to the trusted layer: what an open provider holds and how it is made.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "tuf/client.hpp"

namespace qel::distribution::trusted {

// `Trust` carrying the display text of the client's error and its reason.
DistributionError trust_error(const tuf::Error& error);

// Component-wise: `path` is `dir` or lies below it.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir);

struct TrustState {
  std::string root_identity;
  base::fs::FileLock lock;
  std::filesystem::path datastore;
};

// The trust state directory of `root` below the canonical trust base (never the base
// itself, never inside `repository`), created when missing, with "provider.lock"
// held exclusively and the datastore directory made.
Result<TrustState> prepare_state(std::string_view root, const std::filesystem::path& canonical_base,
                                 const std::optional<std::filesystem::path>& repository);

struct State {
  // The exclusive lock on "provider.lock"; first, so that it is released last, after
  // the loaded repository is gone.
  base::fs::FileLock lock;
  tuf::Repository repository;
};

struct ProviderAccess {
  static TrustedProvider make(std::unique_ptr<State> state, std::string root_identity,
                              std::string targets, std::optional<HttpsTransport> https) {
    return TrustedProvider(std::move(state), std::move(root_identity), std::move(targets),
                           std::move(https));
  }
};

// Shared by both forms of opening: prepares and locks the trust state, then has the
// client load and verify the repository through a `RepositoryTransport` around
// `transport`. `repository` is the canonical local repository directory (absent for a
// remote one); `https` the copy of the HTTPS transport the provider keeps.
// `root_path` is the root file as the caller named it, for failure texts. A load that
// `cancel` stops is `cancelled_transfer`.
Result<TrustedProvider> load(
    std::string root, const std::filesystem::path& root_path, const url::Url& metadata_base, const url::Url& targets_base,
    std::unique_ptr<tuf::Transport> transport, const std::filesystem::path& canonical_trust_base,
    const std::optional<std::filesystem::path>& repository, std::optional<HttpsTransport> https,
    const tuf::CancelToken& cancel);

}  // namespace qel::distribution::trusted
