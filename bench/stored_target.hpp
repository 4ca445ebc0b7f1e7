// Where a signed repository stores a target, for the benchmarks that fetch or hash
// the stored file beside the provider's verified read of it.
#pragma once

#include <stdexcept>
#include <string>

#include "qel/distribution/transport/repository_transport.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace bench {

// The URL of `target` below the provider's targets base: under consistent snapshots
// the client asks for "<sha256>.<path>", which the repository transport rewrites into
// the stored "<dir>/<sha256>.<file>".
inline std::string stored_target_url(const qel::distribution::TrustedProvider& provider,
                                     const qel::distribution::model::Target& target) {
  namespace url = qel::distribution::url;
  const std::string prefix = provider.consistent_snapshot() ? target.sha256 + "." : "";
  const auto base = url::Url::parse(provider.targets());
  const auto asked = url::Url::parse(provider.targets() + prefix + target.path);
  if (!base || !asked) throw std::runtime_error("bad targets URL");
  return qel::distribution::repository_transport::target_url(*asked, *base).as_string();
}

}  // namespace bench
