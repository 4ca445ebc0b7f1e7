// Opening a trusted repository, local or over HTTPS: the trust state prepared and
// locked, the client's load through the repository transport, and the client's
// failures as trust failures.
#include "qel/distribution/error.hpp"
#include "qel/distribution/trusted/trusted.hpp"

#include "provider.hpp"

#include <system_error>

#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/transport/repository_transport.hpp"
#include "qel/distribution/transport/tuf/file_transport.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;

namespace trusted {

// Keeps only the display text of a URL failure; `open_https` uses it when the metadata or targets
// address cannot be joined.
DistributionError trust_error(url::UrlError error) {
  return DistributionError::trust(std::string(url::display(error)));
}

// Passes `error.cause` on beside the text, so the reason under a client failure is kept when
// `load` reports a failed repository load.
DistributionError trust_error(const tuf::Error& error) {
  return DistributionError::trust(error.display(), error.cause);
}

DistributionError trust_error(const tuf::TransportError& error) {
  return DistributionError::trust(error.display());
}

// Locks the trust state before the client runs, so two loads under the same root and trust base
// cannot work on one datastore at once. The lock goes from the local `state` into the returned
// provider; a failed load lets it go on return.
Result<TrustedProvider> load(
    std::string root, const stdfs::path& root_path, const url::Url& metadata_base, const url::Url& targets_base,
    std::unique_ptr<tuf::Transport> transport, const stdfs::path& canonical_trust_base,
    const std::optional<stdfs::path>& repository, std::optional<HttpsTransport> https,
    const tuf::CancelToken& cancel) {
  QEL_TRY_ASSIGN(auto state, prepare_state(root, canonical_trust_base, repository));
  // The client fetches through a copy; this one sets the shared flag after the load.
  RepositoryTransport wrapper(std::move(transport), targets_base);
  tuf::LoadOptions options;
  // `prepare_state` has to read the root bytes before this move, since the state directory's name
  // is derived from them.
  options.root = std::move(root);
  options.root_file = "trusted root " + base::repair_utf8(root_path.native());
  options.metadata_base = metadata_base.as_string();
  options.targets_base = targets_base.as_string();
  options.transport = wrapper.clone();
  options.datastore = state.datastore;
  options.cancel = cancel;
  auto loaded = tuf::Repository::load(std::move(options));
  // The token is consulted only after a failure: a load that completes is kept even if a cancel
  // came late, while any failure with the token set counts as a cancelled transfer, whatever error
  // the client gave.
  if (!loaded && cancel.cancelled()) return std::unexpected(cancelled_transfer());
  if (!loaded) return std::unexpected(trust_error(loaded.error()));
  // Whether snapshots are consistent is known only from the loaded metadata, so the flag is set
  // here, before a target can be read through the provider.
  wrapper.set_consistent(loaded->consistent_snapshot());
  auto held = std::make_unique<State>(State{std::move(state.lock), std::move(*loaded)});
  return ProviderAccess::make(std::move(held), std::move(state.root_identity),
                              targets_base.as_string(), std::move(https));
}

}  // namespace trusted

TrustedProvider::TrustedProvider(std::unique_ptr<trusted::State> state, std::string root_identity,
                                 std::string targets, std::optional<HttpsTransport> https)
    : state_(std::move(state)),
      root_identity_(std::move(root_identity)),
      targets_(std::move(targets)),
      https_(std::move(https)) {}

// Defaulted here because destroying or replacing `state_` needs the full `State` type, which
// `provider.hpp` defines. A moved-from provider has a null `state_`, so `repository()` and
// `consistent_snapshot()` must not be called on it.
TrustedProvider::TrustedProvider(TrustedProvider&&) noexcept = default;
TrustedProvider& TrustedProvider::operator=(TrustedProvider&&) noexcept = default;
TrustedProvider::~TrustedProvider() = default;

const tuf::Repository& TrustedProvider::repository() const { return state_->repository; }

bool TrustedProvider::consistent_snapshot() const {
  return state_->repository.consistent_snapshot();
}

Result<TrustedProvider> TrustedProvider::open(const stdfs::path& repository, const stdfs::path& root,
                                             const stdfs::path& trust_base, const tuf::CancelToken& cancel) {
  QEL_TRY_ASSIGN(auto bytes, trusted::read_root(root));
  QEL_TRY_ASSIGN(stdfs::path repo, base::fs::canonical(repository));
  QEL_TRY_ASSIGN(stdfs::path root_path, base::fs::canonical(root));
  // Both paths are canonical, so a symbolic link or `..` cannot hide that the root lies in the
  // repository. A root shipped with the data it vouches for would prove nothing.
  if (trusted::lies_within(root_path, repo)) {
    return std::unexpected(
        invalid("trusted root must be provisioned outside the distribution repository"));
  }
  QEL_TRY_ASSIGN(auto metadata, trusted::directory_url(repo / "metadata"));
  QEL_TRY_ASSIGN(auto targets, trusted::directory_url(repo / "targets"));
  QEL_TRY(base::fs::make_private_directories(trust_base));
  QEL_TRY_ASSIGN(stdfs::path base, base::fs::canonical(trust_base));
  if (trusted::lies_within(base, repo)) {
    return std::unexpected(invalid("trusted state must be outside the distribution repository"));
  }
  auto metadata_url = url::Url::parse(metadata);
  if (!metadata_url) return std::unexpected(invalid("invalid repository directory URL"));
  auto targets_url = url::Url::parse(targets);
  if (!targets_url) return std::unexpected(invalid("invalid repository directory URL"));
  return trusted::load(std::move(bytes), root, *metadata_url, *targets_url,
              std::make_unique<tuf::FileTransport>(), base, repo, std::nullopt, cancel);
}

// Settles the address, the root and the official-origin rule before the transport is created or a
// directory made, so a refusal there leaves no trust state behind.
Result<TrustedProvider> TrustedProvider::open_https(std::string_view base_text, const stdfs::path& root,
                                                   const stdfs::path& trust_base, const tuf::CancelToken& cancel) {
  QEL_TRY_ASSIGN(auto base, https::repository_url(base_text));
  QEL_TRY_ASSIGN(auto bytes, trusted::read_root(root));
  if (auto ok = trusted::verify_official_root(base, bytes, std::nullopt); !ok) {
    return std::unexpected(ok.error());
  }
  auto metadata = base.join("metadata/");
  if (!metadata) return std::unexpected(trusted::trust_error(metadata.error()));
  auto targets = base.join("targets/");
  if (!targets) return std::unexpected(trusted::trust_error(targets.error()));
  QEL_TRY_ASSIGN(auto transport, HttpsTransport::create(*metadata, *targets));
  QEL_TRY(qel::base::fs::make_private_directories(trust_base));
  QEL_TRY_ASSIGN(stdfs::path canonical_base, qel::base::fs::canonical(trust_base));
  // The client gets a clone and the provider keeps `transport`; there is no local repository for
  // the state directory to avoid, hence the empty optional.
  return trusted::load(std::move(bytes), root, *metadata, *targets, transport.clone(), canonical_base,
              std::nullopt, transport, cancel);
}

}  // namespace qel::distribution
