// Trusted roots, trust state and the open trusted repository.
//
// A signed repository is trusted through one root metadata file that the user
// provisions. Its SHA-256 (the root identity) names a trust state directory under the
// trust base directory; that directory holds "provider.lock" and the update-framework
// client's datastore "metadata". A `TrustedProvider` is a repository whose metadata
// the client has loaded and verified against the root; it holds an exclusive lock on
// "provider.lock", taken without waiting, for as long as it lives, so at most one
// provider per root is open across all processes (and within one process).
//
// Every read of signed data goes through the provider: target names of the top-level
// targets metadata become `Target` records, announced targets are compared with the
// signed ones, and signed documents are read into memory under a byte cap.
//
// Failures are `DistributionError` values. A provider is used by one thread at a time
// and cannot be copied; dropping it releases the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/distribution/content.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/https.hpp"
#include "qel/distribution/model/catalog.hpp"
#include "qel/distribution/model/release.hpp"
#include "qel/distribution/model/target.hpp"
#include "qel/distribution/tuf/client.hpp"
#include "qel/distribution/url.hpp"

namespace qel::distribution {

namespace trusted {

// The maker's official distribution origin and its host. No production trust anchor
// is provisioned in this build, so a repository there can never be opened.
inline constexpr std::string_view kOfficialOrigin = "https://distribution.qel-technologies.com/";
inline constexpr std::string_view kOfficialHost = "distribution.qel-technologies.com";

inline constexpr std::uint64_t kMaxRootBytes = 1'048'576;

// The bytes of a trusted root file: a regular file (links followed) of 1 to
// 1,048,576 bytes.
std::expected<std::string, DistributionError> read_root(const std::filesystem::path& path);

// The SHA-256 of the root bytes as 64 lower-case hexadecimal characters.
std::string root_identity(std::string_view root);

// The rule for the maker's official origin, applied to a parsed HTTPS repository base
// before anything is fetched: that host is accepted only as exactly the official
// origin and only with a root matching the anchor. Every other host is accepted.
std::expected<void, DistributionError> verify_official_root(const url::Url& base,
                                                            std::string_view root,
                                                            std::optional<std::string_view> anchor);

// The file URL (ending in "/") of the canonical form of an existing directory.
std::expected<std::string, DistributionError> directory_url(const std::filesystem::path& path);

// `Trust` carrying the display text of a URL error or of the client's error (a client
// failure, or a failing piece of a target it streams). HTTP client errors reach the
// provider already as `DistributionError` values of the HTTPS transport.
DistributionError trust_error(url::UrlError error);
DistributionError trust_error(const tuf::Error& error);
DistributionError trust_error(const tuf::TransportError& error);

// The open "provider.lock" holding its exclusive lock; closing it releases the lock.
class StateLock {
 public:
  explicit StateLock(int fd) : fd_(fd) {}
  StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  int fd_;
};

}  // namespace trusted

// A content package read from a signed repository: the package, the signed `Target`
// of its "manifest.json", that document's exact bytes and the repository's root
// identity.
struct VerifiedContentPackage {
  content::ContentPackage package;
  model::Target target;
  std::string bytes;
  std::string repository;
};

// A release read from a signed repository through its channel's catalog: the parsed
// manifest, the catalog entry's `Target` of it, and the document's exact signed bytes
// (kept unchanged with the installation).
struct VerifiedRelease {
  model::ReleaseManifest manifest;
  model::Target target;
  std::string bytes;
};

class TrustedProvider {
 public:
  // Opens a repository in a local directory ("metadata/" and "targets/" inside it)
  // with the trusted root at `root` and the trust base directory `trust_base`.
  static std::expected<TrustedProvider, DistributionError> open(
      const std::filesystem::path& repository, const std::filesystem::path& root,
      const std::filesystem::path& trust_base);

  // Opens a repository at an HTTPS base URL (ending in "/").
  static std::expected<TrustedProvider, DistributionError> open_https(
      std::string_view base, const std::filesystem::path& root,
      const std::filesystem::path& trust_base);

  // Shared by both forms of opening: prepares and locks the trust state, then has the
  // client load and verify the repository through a `RepositoryTransport` around
  // `transport`. `repository` is the canonical local repository directory (absent for
  // a remote one); `https` the copy of the HTTPS transport the provider keeps.
  static std::expected<TrustedProvider, DistributionError> load(
      std::string root, const url::Url& metadata_base, const url::Url& targets_base,
      std::unique_ptr<tuf::Transport> transport, const std::filesystem::path& canonical_trust_base,
      const std::optional<std::filesystem::path>& repository, std::optional<HttpsTransport> https);

  TrustedProvider(TrustedProvider&&) noexcept = default;
  TrustedProvider& operator=(TrustedProvider&&) noexcept = default;

  const tuf::Repository& repository() const { return repository_; }
  const std::string& root_identity() const { return root_identity_; }
  // The targets base URL, ending in "/".
  const std::string& targets() const { return targets_; }
  bool consistent_snapshot() const { return repository_.consistent_snapshot(); }
  // The HTTPS transport for ranged archive requests; absent for a local repository.
  const std::optional<HttpsTransport>& https() const { return https_; }

  // The `Target` of a top-level target name.
  std::expected<model::Target, DistributionError> signed_target(std::string_view name) const;
  // Every top-level target whose name begins with `prefix` and ends with `suffix`,
  // sorted by name; more than `limit` matches fail.
  std::expected<std::vector<model::Target>, DistributionError> signed_targets(
      std::string_view prefix, std::string_view suffix, std::size_t limit) const;
  // Succeeds when the top-level metadata signs exactly `expected`.
  std::expected<void, DistributionError> require_signed_target(const model::Target& expected) const;
  // The verified bytes of a signed document of at most `cap` bytes.
  std::expected<std::string, DistributionError> read_target(const model::Target& expected,
                                                            std::uint64_t cap) const;

  // The verified catalog "catalog/{channel}.json"; every release manifest it names
  // must be signed exactly as it names it.
  std::expected<model::Catalog, DistributionError> catalog(model::Channel channel) const;
  // The release of the channel's verified catalog whose id is exactly `release_id`:
  // its manifest must agree with the catalog entry, come from a clean build and name
  // only signed component archives.
  std::expected<VerifiedRelease, DistributionError> verified_release(
      model::Channel channel, std::string_view release_id) const;
  // The verified "content/{kind}/{id}/{version}/manifest.json", which must name
  // exactly that package and its signed "payload.zip" beside it.
  std::expected<VerifiedContentPackage, DistributionError> verified_content_package(
      content::ContentKind kind, std::string_view id, std::string_view version) const;

 private:
  TrustedProvider(tuf::Repository repository, std::string root_identity, std::string targets,
                  std::optional<HttpsTransport> https, trusted::StateLock lock)
      : lock_(std::move(lock)),
        repository_(std::move(repository)),
        root_identity_(std::move(root_identity)),
        targets_(std::move(targets)),
        https_(std::move(https)) {}

  // First, so that it is released last, after the loaded repository is gone.
  trusted::StateLock lock_;
  tuf::Repository repository_;
  std::string root_identity_;
  std::string targets_;
  std::optional<HttpsTransport> https_;
};

}  // namespace qel::distribution
