// The update-framework client: loads a repository's top-level metadata from a trusted
// root through a `Transport`, verifies it with a `TrustedSet` against one fixed start
// time, keeps the verified copies in a datastore directory, and reads targets named
// by the top-level targets metadata as verified streams.
//
// Delegations are parsed and tolerated but never searched: a name is a target only
// if the top-level targets metadata lists it.
//
// The datastore holds "root.json", "timestamp.json", "snapshot.json" and
// "targets.json", each the last verified copy, written as a new file that is synced
// and renamed into place; each root is stored as soon as it verifies. A stored copy
// stays until a newer one has verified and replaces it, even when it is outdated or
// expired; one that was read and does not parse, is longer than its limit, or that the
// trusted root no longer signs is discarded, never fatal. Only a missing copy (or a
// missing directory) is absence: a copy or a directory that cannot be read (denied,
// no descriptor left, a link, not a regular file, an I/O error) fails the load with its
// path and the reason, and nothing is removed. The caller must keep other users of the
// same datastore out (the trusted provider holds "provider.lock" for that).
//
// A `Repository` is read by one thread at a time; the streams it returns are
// independent of it and of each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/digest.hpp"
#include "tuf/metadata.hpp"
#include "qel/distribution/transport/tuf/transport.hpp"
#include "tuf/trusted_set.hpp"

namespace qel::distribution::tuf {

// Upper bounds on what one load reads. Snapshot and targets use the length their
// parent role signs when it gives one.
struct Limits {
  std::uint64_t root = 1'048'576;
  std::uint64_t timestamp = 16'384;
  std::uint64_t snapshot = 33'554'432;
  std::uint64_t targets = 134'217'728;
  unsigned max_root_rotations = 256;
};

struct LoadOptions {
  std::string root;           // the trusted root bytes as provisioned
  // Names the provisioned root in failure texts ("{root_file}: not valid JSON: ...").
  std::string root_file = "trusted root";
  std::string metadata_base;  // URL ending in "/"
  std::string targets_base;   // URL ending in "/"
  std::unique_ptr<Transport> transport;
  std::filesystem::path datastore;  // an existing directory
  Limits limits{};
  // The fixed start time of the update; the system clock when absent.
  std::optional<Time> reference_time;
  // Stops the load at once, wherever a metadata request waits (connecting, for its
  // head, for the next piece of its body), and before any later one starts; the
  // load then fails as that file could not be fetched. Only whole files that
  // verified before the cancel were stored; the one on its way is dropped.
  CancelToken cancel;
};

class Repository {
 public:
  // Runs the whole update: root chain, timestamp, snapshot, top-level targets.
  static Expected<Repository> load(LoadOptions options);

  Repository(Repository&&) noexcept;
  Repository& operator=(Repository&&) noexcept;
  ~Repository();

  const TrustedSet& trusted() const { return trusted_; }
  const Root& root() const { return trusted_.root(); }
  bool consistent_snapshot() const { return trusted_.root().consistent_snapshot; }
  // The top-level targets, ordered by name in byte order.
  const std::map<std::string, TargetFile>& targets() const { return trusted_.targets()->targets; }

  // The client's own rule for a target name: non-empty "/"-separated segments,
  // none "." or "..", no NUL or "\".
  static Expected<std::string> target_name(std::string_view text);
  // The entry of a top-level target, or nothing.
  const TargetFile* find(std::string_view name) const;
  // The URL the target's bytes are asked for: under consistent snapshots the whole
  // name is prefixed with the SHA-256 and a dot ("D.catalog/stable.json"); the
  // repository transport turns that into the stored name ("catalog/D.stable.json").
  Expected<std::string> target_url(std::string_view name) const;
  // Streams the target: its pieces as they arrive; more bytes than the signed length,
  // fewer, or a hash that differs arrive as a failing piece (the last one). A name
  // that is no top-level target fails with `Error::Kind::UnknownTarget`.
  // A reader that hashes the pieces anyway (to write them to a file) passes its
  // `reader_sha256`, feeding it every piece it takes before it asks for the next; the
  // stream then checks the signed SHA-256 against that one computation at the end
  // instead of hashing each byte a second time. Other signed hashes it computes itself.
  // A `cancel` switch given stops the request while it waits for the transport, before
  // any stream is handed out; the reader watches the stream itself.
  Expected<std::unique_ptr<ByteStream>> read_target(std::string_view name,
                                                    base::Sha256* reader_sha256 = nullptr,
                                                    const CancelToken* cancel = nullptr) const;

 private:
  Repository(TrustedSet trusted, std::unique_ptr<Transport> transport, std::string targets_base);

  TrustedSet trusted_;
  std::unique_ptr<Transport> transport_;
  std::string targets_base_;
};

// Percent-encodes a target name or file name for use in a URL path ("/" kept).
std::string encode_path(std::string_view path);

}  // namespace qel::distribution::tuf
