// The transport handed to the update-framework client for every repository: it
// wraps the repository's own transport (HTTPS, or the client's file-system
// transport) and, once the loaded root declares consistent snapshots, rewrites each
// target URL from the client's form "<targets>/<sha256>.<dir>/<file>" to the
// repository's storage form "<targets>/<dir>/<sha256>.<file>".
//
// Copies (`clone`) copy the inner transport and the targets URL and share one
// atomic `consistent` flag, so the provider can set it after the load through the
// copy it kept. The flag is written once and read by every fetch without a lock;
// fetches may run concurrently.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "qel/distribution/transport/tuf/transport.hpp"
#include "qel/distribution/transport/url.hpp"

namespace qel::distribution::repository_transport {

// The consistent-snapshot rewrite: `url` with its path changed to the storage form,
// or `url` unchanged when it is not a target URL in the client's form under `targets`.
url::Url target_url(const url::Url& url, const url::Url& targets);

}  // namespace qel::distribution::repository_transport

namespace qel::distribution {

class RepositoryTransport final : public tuf::Transport {
 public:
  // The flag starts cleared: nothing is rewritten until `set_consistent(true)`.
  RepositoryTransport(std::unique_ptr<tuf::Transport> transport, url::Url targets);

  RepositoryTransport(const RepositoryTransport& other);
  RepositoryTransport& operator=(const RepositoryTransport&) = delete;

  // Forwards to the inner transport, after the rewrite when the flag is set, with
  // the cancel switch when given; the inner result is returned unchanged. A URL text
  // that does not parse is passed on unchanged too.
  std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> fetch(
      const std::string& url) override;
  std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> fetch(
      const std::string& url, const tuf::CancelToken& cancel) override;
  std::unique_ptr<tuf::Transport> clone() const override;

  // Stores the loaded root's consistent-snapshot setting for this and every copy.
  void set_consistent(bool consistent) { consistent_->store(consistent); }
  bool consistent() const { return consistent_->load(); }
  const url::Url& targets() const { return targets_; }
  const tuf::Transport& transport() const { return *transport_; }

  // "RepositoryTransport { transport: …, targets: \"…\", consistent: … }".
  std::string debug() const;

 private:
  std::unique_ptr<tuf::Transport> transport_;
  url::Url targets_;
  std::shared_ptr<std::atomic<bool>> consistent_;
};

}  // namespace qel::distribution
