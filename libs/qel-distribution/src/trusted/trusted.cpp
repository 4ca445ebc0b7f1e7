/*
 * Opens a signed TUF repository, from a local directory or over HTTPS, and serves targets,
 * catalogs, releases and content packages checked against its signed metadata. Opening reads a
 * provisioned root, derives a state directory from its SHA-256, locks it, and lets the client load
 * the metadata through a `RepositoryTransport`. The resulting provider holds lock and loaded
 * repository together, so the state stays locked for its lifetime. Target lookups go through
 * `signed_target`; the document readers fetch bytes with `read_target`, parse them, and check that
 * the manifests or archives they refer to are signed as well.
 */
#include "qel/distribution/trusted/trusted.hpp"

#include "provider.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "qel/distribution/base/decode.hpp"
#include "qel/distribution/base/fs.hpp"
#include "qel/distribution/base/digest.hpp"
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/transport/repository_transport.hpp"
#include "qel/distribution/transport/tuf/file_transport.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;

namespace trusted {

namespace {

// Component-wise: `path` is `dir` or lies below it.
bool lies_within(const stdfs::path& path, const stdfs::path& dir) {
  auto p = path.begin();
  // Comparing components rather than characters keeps `/srv/repo2` out of `/srv/repo`: `repo2`
  // differs from `repo`, though one string is a prefix of the other. The test is lexical, so
  // callers pass canonical paths.
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

struct TrustState {
  std::string root_identity;
  fs::FileLock lock;
  stdfs::path datastore;
};

// Gives each root its own directory, named by its digest, so metadata kept for one root stays
// apart from that of another. Locking comes before the datastore is created, so only the lock
// holder goes on to use it.
std::expected<TrustState, DistributionError> prepare_state(
    std::string_view root, const stdfs::path& canonical_base,
    const std::optional<stdfs::path>& repository) {
  std::string identity = root_identity(root);
  stdfs::path joined = canonical_base / identity;
  std::error_code ec;
  stdfs::create_directories(joined, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  // Resolved after creation because `canonical` fails on a missing path; it also follows a link
  // found under the identity's name, and the next test judges where that leads.
  stdfs::path state = stdfs::canonical(joined, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  // `lies_within` accepts equality, so the base itself needs its own comparison. With an absent
  // `repository`, as for HTTPS, the last clause is skipped.
  if (state == canonical_base || !lies_within(state, canonical_base) ||
      (repository && lies_within(state, *repository))) {
    return std::unexpected(invalid("invalid trusted state directory"));
  }
  // Released on every failure below, when the lock goes away.
  auto lock = fs::FileLock::acquire(state / "provider.lock", fs::FileLock::Mode::Exclusive);
  if (!lock) {
    // Would-block means that another holder has the lock and gets the in-use message; other
    // failures pass through unchanged.
    if (lock.error().io_code() != std::errc::operation_would_block) {
      return std::unexpected(lock.error());
    }
    return std::unexpected(invalid("trusted provider state is in use: " + lock.error().message()));
  }
  stdfs::path datastore = state / "metadata";
  stdfs::create_directories(datastore, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  return TrustState{std::move(identity), std::move(*lock), std::move(datastore)};
}

}  // namespace

std::expected<std::string, DistributionError> read_root(const stdfs::path& path) {
  struct stat st {};
  // `stat` follows symbolic links, so a link to a regular file is accepted. A missing path gets
  // the same message as a directory.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(invalid("trusted root must be a regular file"));
  }
  auto bytes = fs::read_capped(path, kMaxRootBytes);
  if (!bytes) {
    const std::error_code code = bytes.error().io_code();
    // Swapped for something else since the check above.
    if (code == std::errc::invalid_argument) {
      return std::unexpected(invalid("trusted root must be a regular file"));
    }
    if (code == std::errc::file_too_large) return std::unexpected(invalid("invalid trusted root size"));
    return std::unexpected(bytes.error());
  }
  if (bytes->empty()) return std::unexpected(invalid("invalid trusted root size"));
  return std::move(*bytes);
}

// The hex digest names the state directory, is matched against the anchor in
// `verify_official_root`, and goes out with each verified content package. It covers the bytes as
// given, so a reformatted root counts as a different one.
std::string root_identity(std::string_view root) {
  return sha256_hex(root);
}

// Success means either that the rule does not apply, because the base has no host or another one,
// or that origin, anchor and digest all agree. An official base without an anchor is an error, not
// a pass.
std::expected<void, DistributionError> verify_official_root(
    const url::Url& base, std::string_view root, std::optional<std::string_view> anchor) {
  auto host = base.host();
  if (!host) return {};
  std::string_view h = *host;
  while (h.ends_with('.')) h.remove_suffix(1);
  if (h != kOfficialHost) return {};
  if (base.as_string() != kOfficialOrigin) {
    return std::unexpected(
        invalid("use the official QEL distribution origin without an alternate port or path"));
  }
  if (!anchor) {
    return std::unexpected(
        invalid("this Launcher build has no provisioned production trust anchor"));
  }
  if (root_identity(root) != *anchor) {
    return std::unexpected(
        invalid("the supplied root does not match the QEL production trust anchor"));
  }
  return {};
}

std::expected<std::string, DistributionError> directory_url(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  // A missing path has already failed in `canonical` as an I/O error; this catches an existing
  // path that is not a directory.
  if (!stdfs::is_directory(canonical, ec)) {
    return std::unexpected(invalid("TUF repository directory does not exist"));
  }
  std::string text = canonical.string();
  if (!text.ends_with('/')) text += '/';
  auto url = url::Url::from_file_path(text);
  if (!url) return std::unexpected(invalid("invalid repository directory URL"));
  return url->as_string();
}

DistributionError trust_error(url::UrlError error) {
  return DistributionError::trust(std::string(url::display(error)));
}

DistributionError trust_error(const tuf::Error& error) {
  return DistributionError::trust(error.display());
}

DistributionError trust_error(const tuf::TransportError& error) {
  return DistributionError::trust(error.display());
}

// Prepares the state first, since `root` is moved into the options afterwards and the client works
// in the locked datastore. An early return destroys the local `state` and with it frees the lock.
std::expected<TrustedProvider, DistributionError> load(
    std::string root, const url::Url& metadata_base, const url::Url& targets_base,
    std::unique_ptr<tuf::Transport> transport, const stdfs::path& canonical_trust_base,
    const std::optional<stdfs::path>& repository, std::optional<HttpsTransport> https) {
  auto state = prepare_state(root, canonical_trust_base, repository);
  if (!state) return std::unexpected(state.error());
  // The client fetches through a copy; this one sets the shared flag after the load.
  RepositoryTransport wrapper(std::move(transport), targets_base);
  tuf::LoadOptions options;
  options.root = std::move(root);
  options.metadata_base = metadata_base.as_string();
  options.targets_base = targets_base.as_string();
  options.transport = wrapper.clone();
  options.datastore = state->datastore;
  auto loaded = tuf::Repository::load(std::move(options));
  if (!loaded) return std::unexpected(trust_error(loaded.error()));
  wrapper.set_consistent(loaded->consistent_snapshot());
  // Lock and repository go to the heap, so a reference from `repository()` stays valid when the
  // provider is moved.
  auto held = std::make_unique<State>(State{std::move(state->lock), std::move(*loaded)});
  return ProviderAccess::make(std::move(held), std::move(state->root_identity),
                              targets_base.as_string(), std::move(https));
}

}  // namespace trusted

TrustedProvider::TrustedProvider(std::unique_ptr<trusted::State> state, std::string root_identity,
                                 std::string targets, std::optional<HttpsTransport> https)
    : state_(std::move(state)),
      root_identity_(std::move(root_identity)),
      targets_(std::move(targets)),
      https_(std::move(https)) {}

// Assigning over an open provider destroys its old `State`, which drops that lock; the source is
// left with a null `state_` and is fit only for destruction or reassignment.
TrustedProvider::TrustedProvider(TrustedProvider&&) noexcept = default;
TrustedProvider& TrustedProvider::operator=(TrustedProvider&&) noexcept = default;
TrustedProvider::~TrustedProvider() = default;

const tuf::Repository& TrustedProvider::repository() const { return state_->repository; }

bool TrustedProvider::consistent_snapshot() const {
  return state_->repository.consistent_snapshot();
}

std::expected<TrustedProvider, DistributionError> TrustedProvider::open(
    const stdfs::path& repository, const stdfs::path& root, const stdfs::path& trust_base) {
  auto bytes = trusted::read_root(root);
  if (!bytes) return std::unexpected(bytes.error());
  std::error_code ec;
  stdfs::path repo = stdfs::canonical(repository, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  stdfs::path root_path = stdfs::canonical(root, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  if (trusted::lies_within(root_path, repo)) {
    return std::unexpected(
        invalid("trusted root must be provisioned outside the distribution repository"));
  }
  auto metadata = trusted::directory_url(repo / "metadata");
  if (!metadata) return std::unexpected(metadata.error());
  auto targets = trusted::directory_url(repo / "targets");
  if (!targets) return std::unexpected(targets.error());
  stdfs::create_directories(trust_base, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  stdfs::path base = stdfs::canonical(trust_base, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  if (trusted::lies_within(base, repo)) {
    return std::unexpected(invalid("trusted state must be outside the distribution repository"));
  }
  auto metadata_url = url::Url::parse(*metadata);
  if (!metadata_url) return std::unexpected(invalid("invalid repository directory URL"));
  auto targets_url = url::Url::parse(*targets);
  if (!targets_url) return std::unexpected(invalid("invalid repository directory URL"));
  // `FileTransport` serves the `file:` URLs made above. `repo` goes along so that `prepare_state`
  // can test the final state directory too, which a link could have led back inside.
  return trusted::load(std::move(*bytes), *metadata_url, *targets_url,
              std::make_unique<tuf::FileTransport>(), base, repo, std::nullopt);
}

std::expected<TrustedProvider, DistributionError> TrustedProvider::open_https(
    std::string_view base_text, const stdfs::path& root, const stdfs::path& trust_base) {
  auto base = https::repository_url(base_text);
  if (!base) return std::unexpected(base.error());
  auto bytes = trusted::read_root(root);
  if (!bytes) return std::unexpected(bytes.error());
  // Placed before the transport and the directories are made, so a refused origin leaves nothing
  // on disk.
  if (auto ok = trusted::verify_official_root(*base, *bytes, std::nullopt); !ok) {
    return std::unexpected(ok.error());
  }
  auto metadata = base->join("metadata/");
  if (!metadata) return std::unexpected(trusted::trust_error(metadata.error()));
  auto targets = base->join("targets/");
  if (!targets) return std::unexpected(trusted::trust_error(targets.error()));
  auto transport = HttpsTransport::create(*metadata, *targets);
  if (!transport) return std::unexpected(transport.error());
  std::error_code ec;
  stdfs::create_directories(trust_base, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  stdfs::path canonical_base = stdfs::canonical(trust_base, ec);
  if (ec) return std::unexpected(DistributionError::io(ec));
  return trusted::load(std::move(*bytes), *metadata, *targets, transport->clone(), canonical_base,
              std::nullopt, *transport);
}

// Turns a name into a `Target` with the length and SHA-256 stated in the signed metadata, without
// fetching the target itself. The other lookups build on it, so a check added here reaches them
// too.
std::expected<model::Target, DistributionError> TrustedProvider::signed_target(
    std::string_view name) const {
  if (auto safe = validation::relative_path(name); !safe) return std::unexpected(safe.error());
  auto client_name = tuf::Repository::target_name(name);
  if (!client_name) return std::unexpected(trusted::trust_error(client_name.error()));
  const tuf::TargetFile* entry = state_->repository.find(*client_name);
  if (entry == nullptr) {
    return std::unexpected(
        invalid("target is absent from top-level signed metadata: " + std::string(name)));
  }
  // TUF permits other hash algorithms, so an entry may lack this one; `Target` needs it, hence an
  // error rather than an empty digest.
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

// Selects first and resolves later, so an excessive selection is refused before an entry is
// converted. One entry that `signed_target` rejects fails the whole call; a partial list is not
// returned.
std::expected<std::vector<model::Target>, DistributionError> TrustedProvider::signed_targets(
    std::string_view prefix, std::string_view suffix, std::size_t limit) const {
  // The listing is an ordered map, so the names arrive in byte order already.
  std::vector<std::string_view> names;
  for (const auto& [name, entry] : state_->repository.targets()) {
    if (name.starts_with(prefix) && name.ends_with(suffix)) {
      names.push_back(name);
      // Tested after the push, so exactly `limit` names pass: with a limit of 2 the third match
      // makes 3 > 2 and fails. A limit of 0 allows only an empty selection.
      if (names.size() > limit) {
        return std::unexpected(invalid("signed target selection exceeds its count limit"));
      }
    }
  }
  std::vector<model::Target> out;
  out.reserve(names.size());
  for (auto name : names) {
    auto target = signed_target(name);
    if (!target) return std::unexpected(target.error());
    out.push_back(std::move(*target));
  }
  return out;
}

// Confirms that a target named by some document is the one the metadata signs. An unlisted path
// returns the lookup's own error; a listed one that differs gives an integrity error.
std::expected<void, DistributionError> TrustedProvider::require_signed_target(
    const model::Target& expected) const {
  auto signed_one = signed_target(expected.path);
  if (!signed_one) return std::unexpected(signed_one.error());
  if (*signed_one != expected) return std::unexpected(DistributionError::integrity(expected.path));
  return {};
}

// Delivers the complete bytes or an error, never a prefix: a failure midway drops what was
// gathered.
std::expected<std::string, DistributionError> TrustedProvider::read_target(
    const model::Target& expected, std::uint64_t cap) const {
  if (auto ok = require_signed_target(expected); !ok) return std::unexpected(ok.error());
  // Refused before the stream is opened: a signed size of 5000 against a cap of 4096 costs no
  // transfer. It also bounds the `reserve` below.
  if (cap < expected.size)
    return std::unexpected(invalid("signed target exceeds metadata size limit"));
  auto name = tuf::Repository::target_name(expected.path);
  if (!name) return std::unexpected(trusted::trust_error(name.error()));
  auto stream = state_->repository.read_target(*name);
  if (!stream) {
    if (stream.error().kind == tuf::Error::Kind::UnknownTarget) {
      return std::unexpected(invalid("signed target not available"));
    }
    return std::unexpected(trusted::trust_error(stream.error()));
  }
  // The client's stream checks the signed length and SHA-256, which equal `expected`
  // (checked above), so the bytes it delivers to its end are the expected ones.
  std::string bytes;
  bytes.reserve(expected.size);
  // Two layers: an empty `piece` ends the stream, while a present one holds either bytes or an
  // error. Skipping the inner test would miss a failure reported in the middle of the stream.
  while (auto piece = (*stream)->next()) {
    if (!*piece) return std::unexpected(trusted::trust_error(piece->error()));
    bytes += **piece;
  }
  return bytes;
}

std::expected<model::Catalog, DistributionError> TrustedProvider::catalog(
    model::Channel channel) const {
  // The channel's numeric value indexes the spelling table, so both must keep the same order.
  const std::string name =
      "catalog/" +
      std::string(record::Spellings<model::Channel>::values[static_cast<std::size_t>(channel)]) +
      ".json";
  auto target = signed_target(name);
  if (!target) return std::unexpected(target.error());
  auto bytes = read_target(*target, decode::cap::catalog);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = validation::parse_catalog(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  // A matching hash proves the bytes, not their fit to this name; a catalog for another channel
  // stored here would otherwise be taken for the requested one.
  if (parsed->channel != channel) return std::unexpected(invalid("catalog channel mismatch"));
  // One release whose manifest is unlisted or differs rejects the whole catalog, so
  // `verified_release` starts from entries already matched with the metadata.
  for (const auto& entry : parsed->releases) {
    if (auto ok = require_signed_target(entry.manifest); !ok) return std::unexpected(ok.error());
  }
  return std::move(*parsed);
}

// Walks the chain from catalog to entry to manifest to component archives, checking each against
// signed metadata. Archives are only looked up here, not downloaded.
std::expected<VerifiedRelease, DistributionError> TrustedProvider::verified_release(
    model::Channel channel, std::string_view release_id) const {
  auto catalog = this->catalog(channel);
  if (!catalog) return std::unexpected(catalog.error());
  auto entry =
      std::find_if(catalog->releases.begin(), catalog->releases.end(),
                   [&](const model::CatalogEntry& e) { return e.release_id == release_id; });
  if (entry == catalog->releases.end()) {
    return std::unexpected(invalid("release not present in verified catalog"));
  }
  auto bytes = read_target(entry->manifest, decode::cap::release);
  if (!bytes) return std::unexpected(bytes.error());
  auto release = validation::parse_release(*bytes);
  if (!release) return std::unexpected(release.error());
  // Manifest and catalog are separate signed documents; this ties the parsed manifest to the entry
  // that led to it.
  if (auto ok = release->matches_catalog(*catalog, *entry); !ok) {
    return std::unexpected(ok.error());
  }
  if (release->build.dirty) {
    return std::unexpected(invalid("trusted releases require a clean build"));
  }
  for (const auto& component : release->components) {
    if (auto ok = require_signed_target(component.archive.target); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return VerifiedRelease{std::move(*release), entry->manifest, std::move(*bytes)};
}

std::expected<VerifiedContentPackage, DistributionError> TrustedProvider::verified_content_package(
    content::ContentKind kind, std::string_view id, std::string_view version) const {
  // Both texts are parsed before they enter a path, so a malformed id or version stops here and
  // not as a failed lookup.
  auto parsed_id = plugin::PluginId::parse(id);
  if (!parsed_id) return std::unexpected(parsed_id.error());
  auto parsed_version = plugin::Version::parse(version);
  if (!parsed_version) return std::unexpected(parsed_version.error());
  // For id `a` and version `1.0.0` this ends in `/a/1.0.0`, with `manifest.json` and `payload.zip`
  // side by side under it.
  const std::string base =
      "content/" +
      std::string(record::Spellings<content::ContentKind>::values[static_cast<std::size_t>(kind)]) +
      "/" + std::string(id) + "/" + std::string(version);
  auto target = signed_target(base + "/manifest.json");
  if (!target) return std::unexpected(target.error());
  auto bytes = read_target(*target, decode::cap::content);
  if (!bytes) return std::unexpected(bytes.error());
  auto package = content::parse_content_package(*bytes);
  if (!package) return std::unexpected(package.error());
  // The manifest must repeat kind, id and version and point to the archive next to itself; a
  // signed package filed under another's name is refused. Versions are compared as parsed values,
  // the id as text.
  if (package->type != kind || package->id.text() != id || package->version != *parsed_version ||
      package->archive.target.path != base + "/payload.zip") {
    return std::unexpected(invalid("signed content does not match the requested identity"));
  }
  if (auto ok = require_signed_target(package->archive.target); !ok) {
    return std::unexpected(ok.error());
  }
  return VerifiedContentPackage{std::move(*package), std::move(*target), std::move(*bytes),
                                root_identity_};
}

}  // namespace qel::distribution
