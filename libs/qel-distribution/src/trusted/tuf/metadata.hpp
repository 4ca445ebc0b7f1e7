// The records of the update-framework client: the four top-level roles as they are
// verified and kept, and the client's error value.
//
// Records are plain values (keys are shared, immutable handles). Every field that
// metadata may carry beyond these is kept in the signed bytes, which is what the
// signatures cover; the records hold only what the client acts on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/error.hpp"

namespace qel::distribution::tuf {

// Seconds since the Unix epoch, UTC; metadata expiry has a resolution of seconds.
using Time = std::chrono::sys_seconds;

// A failure of the client. The text names the file, the role and the check, since
// users read it after "TUF verification failed: ".
struct Error {
  enum class Kind : std::uint8_t {
    UnknownTarget,  // the name is not among the top-level targets
    Unavailable,    // a metadata or target file could not be fetched
    Other,          // what was read failed verification
  };
  Error() = default;
  Error(Kind k, std::string text, std::optional<base::IoError> io = std::nullopt)
      : kind(k), message(std::move(text)), cause(std::move(io)) {}

  Kind kind = Kind::Other;
  std::string message;
  // The operating system's failure behind it, as itself: where a datastore copy could
  // not be read, stored or removed.
  std::optional<base::IoError> cause;

  const std::string& display() const { return message; }
};

template <class T>
using Expected = std::expected<T, Error>;

class PublicKey;  // a parsed key; defined with the client's crypto

struct Key {
  std::string keytype;
  std::string scheme;
  // Absent for a key type the client does not support: such a key never counts
  // towards a threshold, but its presence does not make the metadata invalid.
  std::shared_ptr<const PublicKey> key;
};

struct RoleKeys {
  std::vector<std::string> keyids;
  std::uint64_t threshold = 1;
  bool operator==(const RoleKeys&) const = default;
};

// Hash algorithm name ("sha256", ...) to lower-case hexadecimal digest.
using Hashes = std::map<std::string, std::string>;

// What a role signs about another metadata file.
struct MetaFile {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> length;
  Hashes hashes;
};

struct TargetFile {
  std::uint64_t length = 0;
  Hashes hashes;
};

struct Signed {
  std::uint64_t version = 0;
  Time expires{};
  std::string spec_version;
};

struct Root : Signed {
  std::map<std::string, Key> keys;
  std::map<std::string, RoleKeys> roles;  // exactly root, timestamp, snapshot, targets
  bool consistent_snapshot = false;
};

struct Timestamp : Signed {
  MetaFile snapshot;  // the entry "snapshot.json"
};

struct Snapshot : Signed {
  std::map<std::string, MetaFile> meta;  // "targets.json" and delegated roles
};

struct DelegatedRole {
  std::string name;
  RoleKeys keys;
  bool terminating = false;
  std::vector<std::string> paths;
  std::vector<std::string> path_hash_prefixes;
};

// Parsed so that metadata carrying it is accepted; the client never searches it.
struct Delegations {
  std::map<std::string, Key> keys;
  std::vector<DelegatedRole> roles;
};

struct Targets : Signed {
  std::map<std::string, TargetFile> targets;  // ordered by name, byte order
  std::optional<Delegations> delegations;
};

}  // namespace qel::distribution::tuf
