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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/distribution/error.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/transport/https.hpp"
#include "qel/distribution/transport/tuf/transport.hpp"
#include "qel/distribution/transport/url.hpp"

namespace qel::distribution {

namespace tuf {
class Repository;
}

namespace trusted {

// The maker's official distribution origin and its host. No production trust anchor
// is provisioned in this build, so a repository there can never be opened.
inline constexpr std::string_view kOfficialOrigin = "https://distribution.qel-technologies.com/";
inline constexpr std::string_view kOfficialHost = "distribution.qel-technologies.com";

inline constexpr std::uint64_t kMaxRootBytes = 1'048'576;

// The bytes of a trusted root file: a regular file (links followed) of 1 to
// 1,048,576 bytes.
Result<std::string> read_root(const std::filesystem::path& path);

// The SHA-256 of the root bytes as 64 lower-case hexadecimal characters.
std::string root_identity(std::string_view root);

// The rule for the maker's official origin, applied to a parsed HTTPS repository base
// before anything is fetched: that host is accepted only as exactly the official
// origin and only with a root matching the anchor. Every other host is accepted.
Status verify_official_root(const url::Url& base,
                                                            std::string_view root,
                                                            std::optional<std::string_view> anchor);

// The file URL (ending in "/") of the canonical form of an existing directory.
Result<std::string> directory_url(const std::filesystem::path& path);

// `Trust` carrying the display text of a URL error or of a transport error (a failing
// piece of a target the client streams). HTTP client errors reach the provider already
// as `DistributionError` values of the HTTPS transport.
DistributionError trust_error(url::UrlError error);
DistributionError trust_error(const tuf::TransportError& error);

// What an open provider holds besides its texts: the trust state's lock and the
// client's loaded repository (both private to this layer).
struct State;
struct ProviderAccess;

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

namespace trusted {

// Reports (received, total) bytes of an archive transfer; must not block or fail.
using TransferProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;
// The failure of a stopped transfer: the I/O error of code `operation_canceled` and
// text "Download cancelled".
base::IoError cancelled_transfer();

}  // namespace trusted

class TrustedProvider {
 public:
  // Opens a repository in a local directory ("metadata/" and "targets/" inside it)
  // with the trusted root at `root` and the trust base directory `trust_base`.
  // Both forms stop the metadata refresh at once when `cancel` is cancelled, wherever
  // a request of it waits, and fail with `trusted::cancelled_transfer`; the datastore
  // keeps what it held plus only whole files that verified before the cancel.
  static Result<TrustedProvider> open(
      const std::filesystem::path& repository, const std::filesystem::path& root,
      const std::filesystem::path& trust_base, const tuf::CancelToken& cancel = tuf::CancelToken());

  // Opens a repository at an HTTPS base URL (ending in "/").
  static Result<TrustedProvider> open_https(
      std::string_view base, const std::filesystem::path& root,
      const std::filesystem::path& trust_base, const tuf::CancelToken& cancel = tuf::CancelToken());

  TrustedProvider(TrustedProvider&&) noexcept;
  TrustedProvider& operator=(TrustedProvider&&) noexcept;
  ~TrustedProvider();

  // The client's loaded repository; its type is private to this layer.
  const tuf::Repository& repository() const;
  const std::string& root_identity() const { return root_identity_; }
  // The targets base URL, ending in "/".
  const std::string& targets() const { return targets_; }
  bool consistent_snapshot() const;
  // The HTTPS transport for ranged archive requests; absent for a local repository.
  const std::optional<HttpsTransport>& https() const { return https_; }

  // The `Target` of a top-level target name.
  Result<model::Target> signed_target(std::string_view name) const;
  // Every top-level target whose name begins with `prefix` and ends with `suffix`,
  // sorted by name; more than `limit` matches fail.
  Result<std::vector<model::Target>> signed_targets(
      std::string_view prefix, std::string_view suffix, std::size_t limit) const;
  // Succeeds when the top-level metadata signs exactly `expected`.
  Status require_signed_target(const model::Target& expected) const;
  // The bytes of a target signed exactly as `expected`, as the client's stream: its
  // pieces as they arrive, and a failing last piece when they pass or fall short of
  // the signed length or their SHA-256 differs. For a reader that keeps none of them.
  Result<std::unique_ptr<tuf::ByteStream>> stream_target(const model::Target& expected) const;
  // The verified bytes of a signed document of at most `cap` bytes.
  Result<std::string> read_target(const model::Target& expected,
                                                            std::uint64_t cap) const;

  // Archive transfers into a file the archive cache has opened. Both report through
  // `progress`, check every piece against the signed size, stop at once when `cancel`
  // is set (a wait for the next piece included), and flush the file to stable storage
  // on success; nothing here removes or truncates the file. `Trust` failures are worth a retry, `Integrity`
  // ones a restart from zero.
  // The whole archive through the client into an empty file: its signed length and
  // SHA-256 are checked over the bytes as they are written, in one computation.
  std::expected<void, DistributionError> stream_archive(const model::Target& expected, int fd,
                                                        const trusted::TransferProgress& progress,
                                                        const tuf::CancelToken& cancel) const;
  // The rest from `offset` (0 < offset < size), over a ranged HTTPS request or from the
  // local repository's file: true when appended, false when the repository declined
  // the range (nothing written). The appended bytes are not checked against the
  // signed SHA-256 here: the caller verifies the finished file.
  std::expected<bool, DistributionError> append_archive(const model::Target& expected, int fd,
                                                        std::uint64_t offset,
                                                        const trusted::TransferProgress& progress,
                                                        const tuf::CancelToken& cancel) const;

  // The verified catalog "catalog/{channel}.json"; every release manifest it names
  // must be signed exactly as it names it.
  Result<model::Catalog> catalog(model::Channel channel) const;
  // The release of the channel's verified catalog whose id is exactly `release_id`:
  // its manifest must agree with the catalog entry, come from a clean build and name
  // only signed component archives.
  Result<VerifiedRelease> verified_release(
      model::Channel channel, std::string_view release_id) const;
  // The verified "content/{kind}/{id}/{version}/manifest.json", which must name
  // exactly that package and its signed "payload.zip" beside it.
  Result<VerifiedContentPackage> verified_content_package(
      content::ContentKind kind, std::string_view id, std::string_view version) const;
  // Every signed "content/{kind}/{id}/{version}/manifest.json", verified as above, in
  // target-name order: at most 2,048 descriptors, whose signed sizes are charged
  // against 64 MiB before each is read; a name without both an id and a version
  // fails the whole listing. The descriptors are read through `spread`: the same
  // catalog and the same first failure whichever way it runs them.
  Result<std::vector<VerifiedContentPackage>> verified_content_catalog(
      content::ContentKind kind, const base::Spread& spread = base::in_order) const;

 private:
  friend struct trusted::ProviderAccess;
  TrustedProvider(std::unique_ptr<trusted::State> state, std::string root_identity,
                  std::string targets, std::optional<HttpsTransport> https);

  std::unique_ptr<trusted::State> state_;
  std::string root_identity_;
  std::string targets_;
  std::optional<HttpsTransport> https_;
};

}  // namespace qel::distribution
