// Verified documents: the signed targets of the top-level metadata, documents read
// under a cap, catalogs, releases and content packages.
#include "qel/base/record.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/trusted/trusted.hpp"

#include "provider.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution {

// Turns a signed name into a `Target` in fixed steps: the name must be a valid relative path, the
// client must accept it, the top-level metadata must list it, and the entry must carry a SHA-256.
// Size and digest come from the metadata alone, so nothing is read from the repository's target
// files here. The other lookups in this class go through this method, directly or by
// `require_signed_target`.
Result<model::Target> TrustedProvider::signed_target(
    std::string_view name) const {
  if (auto safe = validation::relative_path(name); !safe) return std::unexpected(safe.error());
  auto client_name = tuf::Repository::target_name(name);
  if (!client_name) return std::unexpected(trusted::trust_error(client_name.error()));
  // A borrowed pointer into the repository's own listing, null when the name is not listed; it is
  // not freed here and its values are copied into the result.
  const tuf::TargetFile* entry = state_->repository.find(*client_name);
  if (entry == nullptr) {
    return std::unexpected(
        invalid("target is absent from top-level signed metadata: " + std::string(name)));
  }
  // Only SHA-256 counts: an entry that lists other hashes but not this one is refused, because a
  // `Target` has no other digest to compare.
  auto sha256 = entry->hashes.find("sha256");
  if (sha256 == entry->hashes.end()) {
    return std::unexpected(DistributionError::trust("target " + std::string(name) +
                                                    " has no sha256 hash in targets.json"));
  }
  // Signed metadata is still outside input: a length or digest no document could state
  // must not become a `Target` that later code takes as well-formed.
  model::Target target{std::string(name), entry->length, sha256->second};
  if (auto ok = validation::target(target); !ok) return std::unexpected(ok.error());
  return target;
}

// Selects by name first and builds the targets afterwards, so a listing over the limit is refused
// before any entry is validated. One bad entry among the selected names fails the whole call; no
// match gives an empty vector.
Result<std::vector<model::Target>> TrustedProvider::signed_targets(
    std::string_view prefix, std::string_view suffix, std::size_t limit) const {
  // The listing is an ordered map, so the names arrive in byte order already.
  std::vector<std::string_view> names;
  // The collected views point at the map's keys, so they hold only while the repository's listing
  // stays unchanged, which covers the second loop.
  for (const auto& [name, entry] : state_->repository.targets()) {
    if (name.starts_with(prefix) && name.ends_with(suffix)) {
      names.push_back(name);
      // Tested after the push, so exactly `limit` names pass: with a limit of 2048, the 2049th
      // match is refused and the scan stops there.
      if (names.size() > limit) {
        return std::unexpected(invalid("signed target selection exceeds its count limit"));
      }
    }
  }
  std::vector<model::Target> out;
  out.reserve(names.size());
  for (auto name : names) {
    QEL_TRY_ASSIGN(auto target, signed_target(name));
    out.push_back(std::move(target));
  }
  return out;
}

// Looks the path up afresh and compares the result with the caller's target. A path that is not
// signed keeps the lookup's error, while a signed path with another size or digest is an integrity
// error.
Status TrustedProvider::require_signed_target(
    const model::Target& expected) const {
  QEL_TRY_ASSIGN(auto signed_one, signed_target(expected.path));
  if (signed_one != expected) return std::unexpected(DistributionError::integrity(expected.path));
  return {};
}

namespace {

// The client's stream of a target already found signed as `expected`.
Result<std::unique_ptr<tuf::ByteStream>> client_stream(const tuf::Repository& repository,
                                                       const model::Target& expected) {
  auto name = tuf::Repository::target_name(expected.path);
  if (!name) return std::unexpected(trusted::trust_error(name.error()));
  auto stream = repository.read_target(*name);
  if (!stream) {
    // An unknown target is reported as an invalid request, apart from the client's other errors,
    // which go through `trust_error`.
    if (stream.error().kind == tuf::Error::Kind::UnknownTarget) {
      return std::unexpected(invalid("signed target not available"));
    }
    return std::unexpected(trusted::trust_error(stream.error()));
  }
  return std::move(*stream);
}

}  // namespace

// The descriptor is checked here, but the content only as the stream is read: the caller must
// reach the stream's end without an error before relying on the bytes.
Result<std::unique_ptr<tuf::ByteStream>> TrustedProvider::stream_target(
    const model::Target& expected) const {
  if (auto ok = require_signed_target(expected); !ok) return std::unexpected(ok.error());
  return client_stream(state_->repository, expected);
}

Result<std::string> TrustedProvider::read_target(
    const model::Target& expected, std::uint64_t cap) const {
  if (auto ok = require_signed_target(expected); !ok) return std::unexpected(ok.error());
  // Refused by the signed size before the stream is opened; a size equal to the cap is accepted.
  if (cap < expected.size)
    return std::unexpected(invalid("signed target exceeds metadata size limit"));
  auto stream = client_stream(state_->repository, expected);
  if (!stream) return std::unexpected(std::move(stream).error());
  // The client's stream checks the signed length and SHA-256, which equal `expected`
  // (checked above), so the bytes it delivers to its end are the expected ones; it
  // fails before delivering more than the signed length.
  auto bytes = tuf::read_body(**stream, expected.size);
  if (bytes) return std::move(*bytes);
  // The error may be empty, meaning there is no transport failure to pass on; that case falls
  // through to the integrity error below.
  if (bytes.error()) return std::unexpected(trusted::trust_error(*bytes.error()));
  return std::unexpected(DistributionError::integrity(expected.path));
}

Result<model::Catalog> TrustedProvider::catalog(
    model::Channel channel) const {
  // The channel's numeric value indexes the table of spellings, so the two must keep the same
  // order or the wrong catalog is requested.
  const std::string name =
      "catalog/" +
      std::string(
          base::record::Spellings<model::Channel>::values[static_cast<std::size_t>(channel)]) +
      ".json";
  QEL_TRY_ASSIGN(auto target, signed_target(name));
  QEL_TRY_ASSIGN(auto bytes, read_target(target, cap::catalog));
  QEL_TRY_ASSIGN(auto parsed, validation::parse_catalog(bytes));
  if (parsed.channel != channel) return std::unexpected(invalid("catalog channel mismatch"));
  // Every manifest named by the catalog must be signed exactly as stated, so one stale entry
  // refuses the whole catalog, even for a caller who wants another release.
  for (const auto& entry : parsed.releases) {
    if (auto ok = require_signed_target(entry.manifest); !ok) return std::unexpected(ok.error());
  }
  return parsed;
}

// Reads the catalog anew on each call, then follows its entry to the manifest. The release must
// agree with both catalog and entry, and each component's archive must be signed as described; the
// archives themselves are not read.
Result<VerifiedRelease> TrustedProvider::verified_release(
    model::Channel channel, std::string_view release_id) const {
  QEL_TRY_ASSIGN(auto catalog, this->catalog(channel));
  auto entry =
      std::find_if(catalog.releases.begin(), catalog.releases.end(),
                   [&](const model::CatalogEntry& e) { return e.release_id == release_id; });
  if (entry == catalog.releases.end()) {
    return std::unexpected(invalid("release not present in verified catalog"));
  }
  QEL_TRY_ASSIGN(auto bytes, read_target(entry->manifest, cap::release));
  QEL_TRY_ASSIGN(auto release, validation::parse_release(bytes));
  if (auto ok = release.matches_catalog(catalog, *entry); !ok) {
    return std::unexpected(ok.error());
  }
  if (release.build.dirty) {
    return std::unexpected(invalid("trusted releases require a clean build"));
  }
  for (const auto& component : release.components) {
    if (auto ok = require_signed_target(component.archive.target); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // The raw bytes travel with the parsed release, so a caller has the very text that was verified.
  return VerifiedRelease{std::move(release), entry->manifest, std::move(bytes)};
}

Result<VerifiedContentPackage> TrustedProvider::verified_content_package(
    content::ContentKind kind, std::string_view id, std::string_view version) const {
  // Both parts are parsed before they are joined into a target name, so a malformed id or version
  // ends the call without a lookup.
  QEL_TRY_ASSIGN(auto parsed_id, plugin::PluginId::parse(id));
  QEL_TRY_ASSIGN(auto parsed_version, plugin::Version::parse(version));
  const std::string base =
      "content/" +
      std::string(
          base::record::Spellings<content::ContentKind>::values[static_cast<std::size_t>(kind)]) +
      "/" + std::string(id) + "/" + std::string(version);
  QEL_TRY_ASSIGN(auto target, signed_target(base + "/manifest.json"));
  QEL_TRY_ASSIGN(auto bytes, read_target(target, cap::content));
  QEL_TRY_ASSIGN(auto package, content::parse_content_package(bytes));
  // The manifest must repeat the identity it was requested under, and its payload must lie beside
  // it: `<base>/manifest.json` may only name `<base>/payload.zip`, not another package's archive.
  if (package.type != kind || package.id.text() != id || package.version != parsed_version ||
      package.archive.target.path != base + "/payload.zip") {
    return std::unexpected(invalid("signed content does not match the requested identity"));
  }
  if (auto ok = require_signed_target(package.archive.target); !ok) {
    return std::unexpected(ok.error());
  }
  return VerifiedContentPackage{std::move(package), std::move(target), std::move(bytes),
                                root_identity_};
}

Result<std::vector<VerifiedContentPackage>> TrustedProvider::verified_content_catalog(
    content::ContentKind kind, const base::Spread& spread) const {
  constexpr std::size_t kTargetLimit = 2'048;
  constexpr std::uint64_t kBudget = 67'108'864;
  constexpr std::string_view kSuffix = "/manifest.json";
  const std::string prefix =
      "content/" +
      std::string(
          base::record::Spellings<content::ContentKind>::values[static_cast<std::size_t>(kind)]) +
      "/";
  QEL_TRY_ASSIGN(auto listed, signed_targets(prefix, kSuffix, kTargetLimit));
  // The budget and the names are checked first, in order, from the signed listing
  // alone: the descriptors before the first refusal are then read, possibly at once,
  // and taken in order, so that a read failure before it comes first as when reading
  // one after another.
  std::uint64_t budget = kBudget;
  std::vector<std::pair<std::string_view, std::string_view>> identities;
  identities.reserve(listed.size());
  std::optional<DistributionError> refusal;
  for (const model::Target& target : listed) {
    // Compared before subtracting, since the unsigned budget would otherwise wrap. With two
    // descriptors of 40,000,000 bytes, the first leaves 27,108,864 and the second is refused.
    if (target.size > budget) {
      refusal = invalid("content catalog exceeds its metadata budget");
      break;
    }
    budget -= target.size;
    // A name that is exactly the prefix and the suffix overlapping has no middle.
    if (target.path.size() < prefix.size() + kSuffix.size()) {
      refusal = invalid("signed content descriptor has an invalid identity");
      break;
    }
    // For the prefix `content/x/` (10 bytes) and the 14-byte suffix,
    // `content/x/a/1.0/manifest.json` has 29 bytes, so the middle is the 5 bytes `a/1.0`: id `a`,
    // version `1.0`.
    const std::string_view middle =
        std::string_view(target.path).substr(prefix.size(), target.path.size() - prefix.size() - kSuffix.size());
    const std::size_t slash = middle.find('/');
    if (slash == std::string_view::npos) {
      refusal = invalid("signed content descriptor has an invalid identity");
      break;
    }
    // These views point into the strings of `listed`, which must stay alive and unmodified until
    // the reads are done. Only the first slash splits; a later one stays in the version text for
    // its parser to judge.
    identities.emplace_back(middle.substr(0, slash), middle.substr(slash + 1));
  }
  using Read = Result<VerifiedContentPackage>;
  base::MadeAhead<Read> read(
      identities.size(), spread,
      [&](std::size_t i) {
        return verified_content_package(kind, identities[i].first, identities[i].second);
      },
      [](const Read& done) { return done.has_value(); });
  std::vector<VerifiedContentPackage> catalog;
  catalog.reserve(identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i) {
    Read package = read.take(i);
    if (!package) return std::unexpected(std::move(package).error());
    catalog.push_back(std::move(*package));
  }
  // Reached only when every read before the refused descriptor succeeded; the packages gathered so
  // far are dropped, so a caller gets the whole catalog or an error.
  if (refusal) return std::unexpected(std::move(*refusal));
  return catalog;
}

}  // namespace qel::distribution
