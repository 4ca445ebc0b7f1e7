/*
 * Judges the bytes of signed metadata files and keeps the records that pass. An update parses the
 * envelope, counts signatures over its canonical bytes against a root's keys, then parses the
 * record and compares it with what the set already holds. The optional members double as the
 * state: a held timestamp bars new roots, a held snapshot bars new timestamps, and held targets
 * bar new snapshots. Timestamp and snapshot are stored before their last checks, so a returned
 * failure does not mean the set is unchanged, and the next step runs those checks again.
 */
#include "tuf/trusted_set.hpp"

#include <set>

#include "crypto.hpp"
#include "parse.hpp"

namespace qel::distribution::tuf {

namespace {

// Counts the distinct public keys of `role` (as named by `keys_of`) that signed.
Expected<void> verify_threshold(const Root& keys_of, std::string_view role, const Envelope& e,
                              std::string_view file, std::string_view whose) {
  // at() throws when the root has no entry for the role, so this relies on the parsed root listing
  // every role it is called with.
  const RoleKeys& rk = keys_of.roles.at(std::string(role));
  // Holds key identities, not key ids. With a threshold of 2, ids "a" and "b" that carry the same
  // public key and both sign give a count of 1, and the file is refused.
  std::set<std::string> counted;
  for (const auto& [keyid, sig] : e.signatures) {
    bool listed = false;
    for (const auto& id : rk.keyids) listed = listed || id == keyid;
    if (!listed) continue;
    // A listed id whose key is absent or has no usable value is passed over, not treated as an
    // error; the remaining signatures can still reach the threshold.
    auto key = keys_of.keys.find(keyid);
    if (key == keys_of.keys.end() || !key->second.key) continue;
    // Only a signature that verified puts its key in the set, so a bad signature does not stop a
    // later good one by the same key from counting.
    if (counted.contains(key->second.key->identity())) continue;
    if (key->second.key->verify(e.canonical, sig)) counted.insert(key->second.key->identity());
  }
  if (counted.size() < rk.threshold) {
    return std::unexpected(
        failure(file, std::string(role) +
                          " signature threshold not met: " + std::to_string(counted.size()) +
                          " of " + std::to_string(rk.threshold) + " required distinct " +
                          std::string(role) + " keys of " + std::string(whose) + " signed it"));
  }
  return {};
}

// Metadata that expires exactly at the reference time already counts as expired. The time is
// passed in, so all roles of one set are measured against the same moment.
Expected<void> check_expiry(const Signed& s, std::string_view role, std::string_view file,
                          Time reference) {
  if (s.expires <= reference) {
    return std::unexpected(failure(file, std::string(role) + " metadata version " +
                                             std::to_string(s.version) + " expired at " +
                                             format_time(s.expires)));
  }
  return {};
}

// Length and every hash the parent role gives, each of which must be one the client
// computes; the datastore copy skips this.
Expected<void> verify_meta_file(std::string_view bytes, const MetaFile& meta, std::string_view file,
                              std::string_view parent) {
  // The length is optional and, being cheap, is compared before any hashing.
  if (meta.length && *meta.length != bytes.size()) {
    return std::unexpected(
        failure(file, "length " + std::to_string(bytes.size()) + " does not match the length " +
                          std::to_string(*meta.length) + " signed in " + std::string(parent)));
  }
  for (const auto& [algorithm, expected] : meta.hashes) {
    // An algorithm that cannot be computed refuses the file even if its other hashes match, so no
    // signed hash is silently passed over.
    auto digest = Digest::make(algorithm);
    if (!digest) {
      return std::unexpected(failure(file, "hash algorithm \"" + algorithm + "\" signed in " +
                                               std::string(parent) +
                                               " is not one this client computes"));
    }
    digest->update(bytes);
    if (digest->hex() != expected) {
      return std::unexpected(failure(
          file, algorithm + " hash does not match the one signed in " + std::string(parent)));
    }
  }
  return {};
}

}  // namespace

Expected<TrustedSet> TrustedSet::create(std::string_view root, Time reference,
                                      std::string_view file) {
  auto e = parse_envelope(root, file, "root");
  if (!e) return std::unexpected(e.error());
  auto parsed = parse_root(e->signed_value, file);
  if (!parsed) return std::unexpected(parsed.error());
  // There is no earlier root to ask, so this one is checked with its own keys. That proves it is
  // consistent, not that it is the right one: the caller must supply bytes it already relies on.
  if (auto ok = verify_threshold(*parsed, "root", *e, file, "this root"); !ok) {
    return std::unexpected(ok.error());
  }
  TrustedSet set;
  set.reference_ = reference;
  set.root_ = std::move(*parsed);
  // Copied, because the view belongs to the caller and the set outlives the call.
  set.root_bytes_ = std::string(root);
  return set;
}

Expected<void> TrustedSet::update_root(std::string_view bytes, std::string_view file) {
  if (timestamp_) return std::unexpected(failure(file, "a new root arrived after the timestamp"));
  auto e = parse_envelope(bytes, file, "root");
  if (!e) return std::unexpected(e.error());
  const std::string trusted = "the trusted root version " + std::to_string(root_.version);
  // The keys of the current root decide before the new root's content is read, so a root cannot
  // vouch for itself alone.
  if (auto ok = verify_threshold(root_, "root", *e, file, trusted); !ok) return ok;
  auto parsed = parse_root(e->signed_value, file);
  if (!parsed) return std::unexpected(parsed.error());
  // Versions advance one at a time: with version 4 held, only 5 is accepted, while 4 and 6 are
  // both refused. A client several versions behind must feed in each root between.
  if (parsed->version != root_.version + 1) {
    return std::unexpected(failure(
        file, "root version " + std::to_string(parsed->version) + " does not follow " + trusted));
  }
  if (auto ok = verify_threshold(*parsed, "root", *e, file, "the new root"); !ok) return ok;
  // Replaced only after every check has passed, so a refused root leaves the old one and its bytes
  // in force.
  root_ = std::move(*parsed);
  root_bytes_ = std::string(bytes);
  return {};
}

Expected<TrustedSet::Outcome> TrustedSet::update_timestamp(std::string_view bytes,
                                                         std::string_view file) {
  if (snapshot_)
    return std::unexpected(failure(file, "a new timestamp arrived after the snapshot"));
  if (auto ok = check_root_fresh(); !ok) return std::unexpected(ok.error());
  auto e = parse_envelope(bytes, file, "timestamp");
  if (!e) return std::unexpected(e.error());
  if (auto ok = verify_threshold(root_, "timestamp", *e, file, "the trusted root"); !ok) {
    return std::unexpected(ok.error());
  }
  auto parsed = parse_timestamp(e->signed_value, file);
  if (!parsed) return std::unexpected(parsed.error());
  if (timestamp_) {
    if (parsed->version < timestamp_->version) {
      return std::unexpected(failure(file, "timestamp version " + std::to_string(parsed->version) +
                                               " is lower than the trusted version " +
                                               std::to_string(timestamp_->version) +
                                               " (rollback)"));
    }
    // Returns before the assignment below, so the held timestamp stays even if the new bytes
    // differ. Expiry is not judged on this path; update_snapshot does that before it uses the
    // timestamp.
    if (parsed->version == timestamp_->version) return Outcome::Unchanged;
    // A higher timestamp version does not excuse an older snapshot: going from timestamp 8 with
    // snapshot 5 to timestamp 9 with snapshot 4 is refused.
    if (parsed->snapshot.version < timestamp_->snapshot.version) {
      return std::unexpected(failure(
          file, "timestamp names snapshot version " + std::to_string(parsed->snapshot.version) +
                    ", lower than the trusted snapshot version " +
                    std::to_string(timestamp_->snapshot.version) + " (rollback)"));
    }
  }
  // Stored before the expiry check on purpose: an expired timestamp is reported as a failure, yet
  // its versions still bound the one fetched next.
  timestamp_ = std::move(*parsed);
  if (auto ok = check_timestamp_final(file); !ok) return std::unexpected(ok.error());
  return Outcome::Accepted;
}

bool TrustedSet::signed_by_trusted_root(std::string_view role, std::string_view bytes) const {
  // The role serves both as the expected type and as the name in error texts, which are dropped
  // here since only yes or no is returned.
  auto e = parse_envelope(bytes, role, role);
  return e && verify_threshold(root_, role, *e, role, "the trusted root").has_value();
}

Expected<void> TrustedSet::check_root_fresh() const {
  return check_expiry(root_, "root", std::to_string(root_.version) + ".root.json", reference_);
}

// Dereferences timestamp_, so callers must have set it first.
Expected<void> TrustedSet::check_timestamp_final(std::string_view file) const {
  return check_expiry(*timestamp_, "timestamp", file, reference_);
}

Expected<void> TrustedSet::update_snapshot(std::string_view bytes, std::string_view file,
                                         bool from_datastore) {
  if (!timestamp_) return std::unexpected(failure(file, "snapshot arrived before the timestamp"));
  if (targets_) return std::unexpected(failure(file, "a new snapshot arrived after the targets"));
  // A timestamp kept despite being expired is stopped here. The text names timestamp.json because
  // that file, not the snapshot, is at fault.
  if (auto ok = check_timestamp_final("timestamp.json"); !ok) return ok;
  if (!from_datastore) {
    if (auto ok = verify_meta_file(bytes, timestamp_->snapshot, file, "timestamp.json"); !ok)
      return ok;
  }
  auto e = parse_envelope(bytes, file, "snapshot");
  if (!e) return std::unexpected(e.error());
  if (auto ok = verify_threshold(root_, "snapshot", *e, file, "the trusted root"); !ok) return ok;
  auto parsed = parse_snapshot(e->signed_value, file);
  if (!parsed) return std::unexpected(parsed.error());
  if (snapshot_) {
    // Walks the old entries, so names that are new in the incoming snapshot pass freely. If
    // targets.json was at version 7, then 7 or 8 is accepted, while 6 or a missing entry is
    // refused.
    for (const auto& [name, old] : snapshot_->meta) {
      auto it = parsed->meta.find(name);
      if (it == parsed->meta.end()) {
        return std::unexpected(failure(
            file, "snapshot drops " + name + ", which the trusted snapshot lists (rollback)"));
      }
      if (it->second.version < old.version) {
        return std::unexpected(failure(file, "snapshot names " + name + " version " +
                                                 std::to_string(it->second.version) +
                                                 ", lower than the trusted version " +
                                                 std::to_string(old.version) + " (rollback)"));
      }
    }
  }
  // Stored before the version and expiry checks, so even a snapshot that fails them is the
  // baseline for the next one.
  snapshot_ = std::move(*parsed);
  return check_snapshot_final(file);
}

// Needs both snapshot_ and timestamp_ to be set. It runs when a snapshot is stored and again
// before targets are accepted.
Expected<void> TrustedSet::check_snapshot_final(std::string_view file) const {
  if (snapshot_->version != timestamp_->snapshot.version) {
    return std::unexpected(failure(
        file, "snapshot version " + std::to_string(snapshot_->version) + " differs from version " +
                  std::to_string(timestamp_->snapshot.version) + " signed in timestamp.json"));
  }
  return check_expiry(*snapshot_, "snapshot", file, reference_);
}

Expected<void> TrustedSet::update_targets(std::string_view bytes, std::string_view file) {
  if (!snapshot_) return std::unexpected(failure(file, "targets arrived before the snapshot"));
  // Repeated because update_snapshot may have kept a snapshot that failed; such a one must not
  // vouch for targets.
  if (auto ok = check_snapshot_final("snapshot.json"); !ok) return ok;
  // Unlike a stored snapshot (the timestamp describes the remote one), a stored targets
  // file is described by the snapshot now trusted: a copy it does not sign is stale.
  const MetaFile& meta = snapshot_->meta.at("targets.json");
  if (auto ok = verify_meta_file(bytes, meta, file, "snapshot.json"); !ok) return ok;
  auto e = parse_envelope(bytes, file, "targets");
  if (!e) return std::unexpected(e.error());
  if (auto ok = verify_threshold(root_, "targets", *e, file, "the trusted root"); !ok) return ok;
  auto parsed = parse_targets(e->signed_value, file);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->version != meta.version) {
    return std::unexpected(failure(
        file, "targets version " + std::to_string(parsed->version) + " differs from version " +
                  std::to_string(meta.version) + " signed in snapshot.json"));
  }
  // Checked before the assignment, unlike timestamp and snapshot: expired targets are not kept, as
  // no later check compares against the held ones.
  if (auto ok = check_expiry(*parsed, "targets", file, reference_); !ok) return ok;
  targets_ = std::move(*parsed);
  return {};
}

}  // namespace qel::distribution::tuf
