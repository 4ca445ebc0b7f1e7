// TrustedSet: the update-framework workflow as a pure state machine. It takes the
// bytes of metadata files and either accepts them into the set of trusted metadata or
// refuses them with a reason. It does no I/O and reads no clock but the reference
// time it is given, so that one update is judged against one fixed start time.
//
// The rules it keeps:
// - metadata is loaded in order: root (any number of new versions), then timestamp,
//   then snapshot, then targets; a new root is accepted only before the timestamp;
// - a new root version N+1 must be signed by a threshold of the root keys of version
//   N and of its own root keys, and carry exactly version N+1;
// - every other role must be signed by a threshold of the keys the trusted root names
//   for it; a threshold counts each distinct public key once, however many key ids
//   carry it, and ignores signatures by key ids the role does not list;
// - the root must not be expired when the timestamp is loaded (freeze);
// - a new timestamp must not lower the trusted timestamp's version or the snapshot
//   version it announces (rollback); an equal version keeps the trusted one;
// - the snapshot must match the length and hashes the timestamp gives (unless read
//   from the client's own datastore), carry the version the timestamp names, keep
//   every role of the previously trusted snapshot and lower none of their versions;
// - the top-level targets must match the length and hashes the snapshot gives
//   (unless read from the datastore) and carry the version it names;
// - no role may be expired at the reference time.
//
// A timestamp or snapshot that fails only its final checks (expiry, version) is still
// kept as the reference for rollback checks of the one fetched after it, and the
// failure is returned. A set is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "tuf/metadata.hpp"

namespace qel::distribution::tuf {

class TrustedSet {
 public:
  enum class Outcome { Accepted, Unchanged };

  // Starts from a root that must be signed by a threshold of its own root keys.
  // `file` names the bytes in failure texts. Expiry is checked later (freeze).
  static Expected<TrustedSet> create(std::string_view root, Time reference,
                                   std::string_view file = "root.json");

  Expected<void> update_root(std::string_view bytes, std::string_view file);
  // Fails when the trusted root is expired: checked once the root chain has ended
  // and again before a timestamp is accepted (freeze).
  Expected<void> check_root_fresh() const;
  // Unchanged when the bytes carry the trusted version again.
  Expected<Outcome> update_timestamp(std::string_view bytes, std::string_view file);
  // `from_datastore`: the bytes come from the client's own store, which holds only
  // verified copies, so the timestamp's length and hashes (of the remote file) are
  // not applied; signatures, versions and expiry are.
  Expected<void> update_snapshot(std::string_view bytes, std::string_view file, bool from_datastore);
  // The snapshot's length and hashes apply to targets wherever the bytes come from:
  // they describe the one copy the trusted snapshot signs.
  Expected<void> update_targets(std::string_view bytes, std::string_view file);

  // Whether `bytes` are metadata of `role` signed by a threshold of the keys the
  // trusted root names for it, whatever their versions and expiry.
  bool signed_by_trusted_root(std::string_view role, std::string_view bytes) const;

  const Root& root() const { return root_; }
  const std::string& root_bytes() const { return root_bytes_; }
  const Timestamp* timestamp() const { return timestamp_ ? &*timestamp_ : nullptr; }
  const Snapshot* snapshot() const { return snapshot_ ? &*snapshot_ : nullptr; }
  const Targets* targets() const { return targets_ ? &*targets_ : nullptr; }
  Time reference_time() const { return reference_; }

 private:
  TrustedSet() = default;

  Expected<void> check_timestamp_final(std::string_view file) const;
  Expected<void> check_snapshot_final(std::string_view file) const;

  Time reference_{};
  Root root_;
  std::string root_bytes_;
  std::optional<Timestamp> timestamp_;
  std::optional<Snapshot> snapshot_;
  std::optional<Targets> targets_;
};

}  // namespace qel::distribution::tuf
