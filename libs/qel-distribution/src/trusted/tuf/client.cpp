#include "tuf/client.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "crypto.hpp"
#include "parse.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"

namespace qel::distribution::tuf {

namespace {

namespace fs = std::filesystem;

// Reads a whole metadata file through the transport under a byte limit, given up
// where it waits when `cancel` is cancelled. `signed_in` names the role whose signed
// length is the limit, if any.
Expected<std::optional<std::string>> fetch_metadata(Transport& transport, const CancelToken& cancel,
                                                  const std::string& url, std::string_view file,
                                                  std::uint64_t limit, bool missing_is_end,
                                                  std::string_view signed_in = {}) {
  auto unavailable = [&](const TransportError& error) {
    return std::unexpected(
        Error{Error::Kind::Unavailable, failure(file, "cannot be fetched: " + error.display()).message});
  };
  auto stream = transport.fetch(url, cancel);
  if (!stream) {
    if (missing_is_end && stream.error().kind == TransportError::Kind::FileNotFound) {
      return std::optional<std::string>();
    }
    return unavailable(stream.error());
  }
  const auto watch = cancel.watch(**stream);
  auto bytes = read_body(**stream, limit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error()) return unavailable(*bytes.error());
  if (!signed_in.empty()) {
    return std::unexpected(failure(file, "is longer than the length " + std::to_string(limit) +
                                             " signed in " + std::string(signed_in)));
  }
  return std::unexpected(failure(file, "exceeds the length limit of " + std::to_string(limit) + " bytes"));
}

// The datastore: last verified copies, one file per role.
class Datastore {
 public:
  explicit Datastore(fs::path dir) : dir_(std::move(dir)) {}

  // The stored copy, or nothing when there is none. Only absence is absence: a folder
  // or a file that cannot be read (denied, no descriptor left, a link, an I/O error)
  // fails with the path and the reason, and nothing is removed, since the copies are
  // what holds a rollback or a revoked key off. A copy longer than `limit` was read as
  // far as tells that it is none this client stores, and goes as one that does not
  // parse. Never through a link, never waiting on a FIFO.
  Expected<std::optional<std::string>> read(std::string_view name, std::uint64_t limit) const {
    auto dir = base::fs::open_directory(dir_);
    if (!dir) {
      if (base::fs::absent(dir.error().io_code())) return std::nullopt;
      return std::unexpected(unreadable(name, dir.error().io_code(), dir_));
    }
    auto bytes = base::fs::read_capped_at(dir->get(), name, limit);
    if (bytes) return std::move(*bytes);
    const std::error_code code = bytes.error().io_code();
    if (base::fs::absent(code)) return std::nullopt;
    if (code != std::errc::file_too_large)
      return std::unexpected(unreadable(name, code, dir_ / name));
    if (auto gone = discard_at(dir->get(), name); !gone) return std::unexpected(gone.error());
    return std::nullopt;
  }

  // Removes a stored copy that was read and is no longer one to keep; one already gone
  // is fine, any other failure is the load's.
  Expected<void> discard(std::string_view name) const {
    auto dir = base::fs::open_directory(dir_, true);
    if (!dir) {
      if (base::fs::absent(dir.error().io_code())) return {};
      return std::unexpected(undiscarded(name, dir.error().io_code(), dir_));
    }
    return discard_at(dir->get(), name);
  }

  // New file, synced, renamed over the old copy, directory synced.
  Expected<void> write(std::string_view name, std::string_view bytes) const {
    auto written = base::fs::write_atomic(dir_ / name, bytes, base::fs::private_file_mode);
    if (written) return {};
    Error error = failure(name, "cannot be stored in the datastore " + dir_.string() + ": " + written.error().message());
    if (const base::IoError* io = written.error().io_error()) error.cause = *io;
    return std::unexpected(std::move(error));
  }

 private:
  // `discard` below the datastore's folder, held as `dirfd`.
  Expected<void> discard_at(int dirfd, std::string_view name) const {
    auto removed = base::fs::remove_at(dirfd, name);
    if (removed || base::fs::absent(removed.error().io_code())) return {};
    return std::unexpected(undiscarded(name, removed.error().io_code(), dir_ / name));
  }

  static Error unreadable(std::string_view name, std::error_code code, const fs::path& path) {
    // EINVAL is how the capped read refuses a directory, a FIFO or a device.
    const std::string reason = code == std::errc::invalid_argument
                                   ? "not a regular file: " + base::repair_utf8(path.native())
                                   : base::fs::io_text(code, path);
    Error error = failure(name, "cannot be read from the datastore: " + reason);
    error.cause = base::IoError::at(code, path);
    return error;
  }
  static Error undiscarded(std::string_view name, std::error_code code, const fs::path& path) {
    Error error = failure(name, "cannot be removed from the datastore: " + base::fs::io_text(code, path));
    error.cause = base::IoError::at(code, path);
    return error;
  }

  fs::path dir_;
};

// Whether a key that `before` trusts for `role` is no longer one of the role's keys in
// `after`: a key rotated away, told by the key itself, so that one key listed anew
// under another id or encoding is no rotation. A key only added is none either.
bool key_rotated_away(const Root& before, const Root& after, const std::string& role) {
  auto identities = [&](const Root& root) {
    std::set<std::string> out;
    for (const auto& id : root.roles.at(role).keyids) {
      auto key = root.keys.find(id);
      if (key != root.keys.end() && key->second.key != nullptr) out.insert(key->second.key->identity());
    }
    return out;
  };
  const std::set<std::string> kept = identities(after);
  return std::ranges::any_of(identities(before), [&](const std::string& key) { return !kept.contains(key); });
}

// Checks a target's pieces against its signed length and hashes as they pass.
class VerifiedStream final : public ByteStream {
 public:
  VerifiedStream(std::unique_ptr<ByteStream> inner, std::string name, std::string url,
                 const TargetFile& target, base::Sha256* reader_sha256)
      : inner_(std::move(inner)),
        name_(std::move(name)),
        url_(std::move(url)),
        length_(target.length),
        reader_sha256_(reader_sha256) {
    for (const auto& [algorithm, expected] : target.hashes) {
      if (reader_sha256_ != nullptr && algorithm == "sha256") {
        reader_expected_ = expected;
        continue;
      }
      if (auto d = Digest::make(algorithm)) digests_.push_back({algorithm, expected, std::move(d)});
    }
  }

  void cancel() override { inner_->cancel(); }

  std::optional<Piece> next() override {
    if (done_) return std::nullopt;
    auto piece = inner_->next();
    if (!piece) {
      done_ = true;
      if (received_ != length_) {
        return fail("received " + std::to_string(received_) + " bytes, but targets.json signs " +
                    std::to_string(length_));
      }
      for (auto& d : digests_) {
        if (d.digest->hex() != d.expected) {
          return fail(d.algorithm + " hash of the received bytes does not match targets.json");
        }
      }
      if (reader_sha256_ != nullptr && reader_sha256_->hex() != reader_expected_)
        return fail("sha256 hash of the received bytes does not match targets.json");
      return std::nullopt;
    }
    if (!*piece) {
      done_ = true;
      return piece;
    }
    received_ += (*piece)->size();
    if (received_ > length_) {
      done_ = true;
      return fail("more bytes arrived than the " + std::to_string(length_) +
                  " that targets.json signs");
    }
    for (auto& d : digests_) d.digest->update(**piece);
    return piece;
  }

 private:
  Piece fail(std::string text) {
    return std::unexpected(TransportError{TransportError::Kind::Other, url_,
                                          "target " + name_ + ": " + std::move(text), true});
  }

  struct Check {
    std::string algorithm;
    std::string expected;
    std::unique_ptr<Digest> digest;
  };
  std::unique_ptr<ByteStream> inner_;
  std::string name_;
  std::string url_;
  std::uint64_t length_;
  std::uint64_t received_ = 0;
  std::vector<Check> digests_;
  // The reader's SHA-256 of the pieces it took, which stands for this stream's own.
  base::Sha256* reader_sha256_;
  std::string reader_expected_;
  bool done_ = false;
};

// One load, in the phases of the framework's client workflow: the root, the timestamp,
// the snapshot and the top-level targets, each verified into the trusted set from the
// datastore or the repository and stored as it verifies. A phase that fails ends the
// load; what it stored before stays.
class Update {
 public:
  Update(const LoadOptions& o, Time reference)
      : store_(o.datastore),
        transport_(*o.transport),
        cancel_(o.cancel),
        limits_(o.limits),
        metadata_base_(o.metadata_base),
        reference_(reference) {}

  // The trusted root brought up to the repository's newest, stored, and fresh at the
  // start time.
  Expected<TrustedSet> root(std::string_view provisioned, std::string_view provisioned_file) const {
    bool stored = false;
    auto set = trusted_root(provisioned, provisioned_file, stored);
    if (!set) return set;
    const Root start = set->root();
    if (auto ok = newer_roots(*set, stored); !ok) return std::unexpected(ok.error());
    if (auto fresh = set->check_root_fresh(); !fresh) return std::unexpected(fresh.error());
    if (!stored) {
      if (auto ok = store_.write("root.json", set->root_bytes()); !ok)
        return std::unexpected(ok.error());
    }
    // A timestamp or snapshot key rotated away by the new root makes both stored copies
    // obsolete as rollback references, which is how a client recovers from a
    // fast-forward attack. A key only added keeps them: they still verify and still hold
    // the versions up against a replay. In the phases that follow, a stored copy that the
    // root now trusted does not sign is dropped too.
    if (key_rotated_away(start, set->root(), "timestamp") ||
        key_rotated_away(start, set->root(), "snapshot")) {
      for (const char* name : {"timestamp.json", "snapshot.json"}) {
        if (auto gone = store_.discard(name); !gone) return std::unexpected(gone.error());
      }
    }
    return set;
  }

  // The stored timestamp as the reference the repository's is held against, then the
  // repository's, stored when it is accepted as new.
  Expected<void> timestamp(TrustedSet& set) const {
    auto stored = store_.read("timestamp.json", limits_.timestamp);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && !set.update_timestamp(**stored, "timestamp.json") &&
        set.timestamp() == nullptr) {
      if (auto gone = store_.discard("timestamp.json"); !gone) return gone;
    }
    auto fetched = fetch_metadata(transport_, cancel_, metadata_base_ + "timestamp.json", "timestamp.json",
                                  limits_.timestamp, false);
    if (!fetched) return std::unexpected(fetched.error());
    auto outcome = set.update_timestamp(**fetched, "timestamp.json");
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == TrustedSet::Outcome::Accepted) return store_.write("timestamp.json", **fetched);
    return {};
  }

  Expected<void> snapshot(TrustedSet& set) const {
    return load_role(set, "snapshot", limits_.snapshot, set.timestamp()->snapshot, "timestamp.json",
                     [&](std::string_view bytes, std::string_view file, bool stored) {
                       return set.update_snapshot(bytes, file, stored);
                     });
  }

  Expected<void> targets(TrustedSet& set) const {
    return load_role(set, "targets", limits_.targets, set.snapshot()->meta.at("targets.json"),
                     "snapshot.json", [&](std::string_view bytes, std::string_view file, bool) {
                       return set.update_targets(bytes, file);
                     });
  }

 private:
  // The provisioned root, or the newer root a previous load verified from it; `stored`
  // tells whether the datastore holds the one chosen.
  Expected<TrustedSet> trusted_root(std::string_view provisioned, std::string_view provisioned_file,
                                    bool& stored) const {
    auto set = TrustedSet::create(provisioned, reference_, provisioned_file);
    if (!set) return set;
    auto copy = store_.read("root.json", limits_.root);
    if (!copy) return std::unexpected(copy.error());
    if (*copy && **copy != provisioned) {
      auto candidate = TrustedSet::create(**copy, reference_, "root.json");
      if (candidate && candidate->root().version > set->root().version) {
        set = std::move(candidate);
      } else if (auto gone = store_.discard("root.json"); !gone) {
        return std::unexpected(gone.error());
      }
    }
    stored = *copy && **copy == set->root_bytes();
    return set;
  }

  // Each root is stored as soon as it verifies, before the next is fetched: whatever
  // fails later (a next root that does not verify, a failed fetch, an expired final
  // root), a key the repository has revoked is never trusted again.
  Expected<void> newer_roots(TrustedSet& set, bool& stored) const {
    for (unsigned i = 0; i < limits_.max_root_rotations; ++i) {
      const std::string file = std::to_string(set.root().version + 1) + ".root.json";
      auto bytes = fetch_metadata(transport_, cancel_, metadata_base_ + file, file, limits_.root, true);
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) break;
      if (auto ok = set.update_root(**bytes, file); !ok) return std::unexpected(ok.error());
      if (auto ok = store_.write("root.json", set.root_bytes()); !ok) return ok;
      stored = true;
    }
    return {};
  }

  // Snapshot or targets: the stored copy when it still verifies and is the version the
  // role above names, else the file that role names, fetched and stored.
  template <class Verify>
  Expected<void> load_role(const TrustedSet& set, std::string_view role,
                           std::uint64_t default_limit, const MetaFile& meta,
                           std::string_view signed_in, Verify update) const {
    const std::string stored_name = std::string(role) + ".json";
    auto stored = store_.read(stored_name, default_limit);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      if (update(**stored, stored_name, true)) return {};
      // An outdated or expired copy stays until a newer one has verified and replaces
      // it (a stored snapshot is also the rollback reference of the new one); only a
      // copy the trusted root no longer signs is dropped.
      if (!set.signed_by_trusted_root(role, **stored)) {
        if (auto gone = store_.discard(stored_name); !gone) return gone;
      }
    }
    const std::string file = set.root().consistent_snapshot
                                 ? std::to_string(meta.version) + "." + stored_name
                                 : stored_name;
    auto bytes =
        fetch_metadata(transport_, cancel_, metadata_base_ + file, file, meta.length.value_or(default_limit),
                       false, meta.length ? signed_in : "");
    if (!bytes) return std::unexpected(bytes.error());
    if (auto ok = update(**bytes, file, false); !ok) return ok;
    return store_.write(stored_name, **bytes);
  }

  Datastore store_;
  Transport& transport_;
  CancelToken cancel_;
  Limits limits_;
  std::string metadata_base_;
  Time reference_;
};

}  // namespace

std::string encode_path(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '+' || c == '@' ||
                 c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
                 c == '*' || c == ',' || c == ';' || c == '=' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

Repository::Repository(TrustedSet trusted, std::unique_ptr<Transport> transport,
                       std::string targets_base)
    : trusted_(std::move(trusted)),
      transport_(std::move(transport)),
      targets_base_(std::move(targets_base)) {}
Repository::Repository(Repository&&) noexcept = default;
Repository& Repository::operator=(Repository&&) noexcept = default;
Repository::~Repository() = default;

Expected<Repository> Repository::load(LoadOptions o) {
  const Time reference = o.reference_time.value_or(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const Update update(o, reference);
  auto set = update.root(o.root, o.root_file);
  if (!set) return std::unexpected(set.error());
  if (auto ok = update.timestamp(*set); !ok) return std::unexpected(ok.error());
  if (auto ok = update.snapshot(*set); !ok) return std::unexpected(ok.error());
  if (auto ok = update.targets(*set); !ok) return std::unexpected(ok.error());
  return Repository(std::move(*set), std::move(o.transport), std::move(o.targets_base));
}

Expected<std::string> Repository::target_name(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(Error{Error::Kind::Other, "target name \"" + std::string(text) +
                                                         "\" refused: " + std::string(why)});
  };
  if (text.empty()) return refuse("empty");
  if (text.find('\0') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return refuse("it holds a NUL byte or a backslash");
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view segment = text.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return refuse("empty, \".\" or \"..\" path segment");
    }
    start = end + 1;
  }
  return std::string(text);
}

const TargetFile* Repository::find(std::string_view name) const {
  const auto& all = targets();
  auto it = all.find(std::string(name));
  return it == all.end() ? nullptr : &it->second;
}

Expected<std::string> Repository::target_url(std::string_view name) const {
  const TargetFile* target = find(name);
  if (target == nullptr) {
    return std::unexpected(Error{Error::Kind::UnknownTarget,
                                 "target " + std::string(name) + " is not listed in targets.json"});
  }
  std::string path(name);
  if (consistent_snapshot()) {
    auto sha256 = target->hashes.find("sha256");
    if (sha256 == target->hashes.end()) {
      return std::unexpected(Error{Error::Kind::Other, "target " + std::string(name) +
                                                           " has no sha256 hash in targets.json"});
    }
    // The plain form, the digest in front of the whole name: where the repository
    // stores the file is the repository transport's one rule.
    path.insert(0, sha256->second + ".");
  }
  return targets_base_ + encode_path(path);
}

Expected<std::unique_ptr<ByteStream>> Repository::read_target(std::string_view name,
                                                              base::Sha256* reader_sha256,
                                                              const CancelToken* cancel) const {
  auto url = target_url(name);
  if (!url) return std::unexpected(url.error());
  const TargetFile& target = *find(name);
  if (!target.hashes.contains("sha256")) {
    return std::unexpected(Error{
        Error::Kind::Other, "target " + std::string(name) + " has no sha256 hash in targets.json"});
  }
  // Every listed hash must match: one the client cannot compute would be a check
  // skipped, so it refuses the target instead.
  for (const auto& [algorithm, expected] : target.hashes) {
    if (!Digest::make(algorithm)) {
      return std::unexpected(
          Error{Error::Kind::Other, "target " + std::string(name) + " lists the hash algorithm \"" +
                                        algorithm + "\", which this client does not compute"});
    }
  }
  auto inner = cancel != nullptr ? transport_->fetch(*url, *cancel) : transport_->fetch(*url);
  if (!inner) {
    return std::unexpected(
        Error{Error::Kind::Unavailable,
              "target " + std::string(name) + " cannot be fetched: " + inner.error().display()});
  }
  return std::make_unique<VerifiedStream>(std::move(*inner), std::string(name), *url, target,
                                          reader_sha256);
}

}  // namespace qel::distribution::tuf
