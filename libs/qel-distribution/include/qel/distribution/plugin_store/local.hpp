// Local plugin metadata is read only through these checks: a path must not leave its
// tree through a symbolic link or a non-directory, the final entry must be of the
// expected type, every read is bounded, and bytes are compared with a signed
// `Target` by length first and digest second.
//
// Synchronous file-system work for the blocking pool; nothing here writes, creates
// or removes anything. The callers' own locks keep a tree stable while it is read;
// files are additionally opened without following a final link, so a link swapped in
// after the check is still refused. Failures are `DistributionError` values:
// `Invalid` for a refused path or an oversized file, `Io` carrying the system's error,
// `Integrity` naming the target's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/documents/model/target.hpp"
#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::plugin::local {

inline constexpr std::uint64_t kProjectDocumentLimit = 1'048'576;

// An absolute path without "..", every ancestor below "/" a real directory (not a
// link), and the path itself a directory (`directory`) or a regular file, never a
// link. Ancestors are examined from "/" down, each from the held directory above it and
// never through a link; the first offender on the way is named.
Status inspect_path(const std::filesystem::path& path, bool directory);

// The last check of `inspect_path` for the entry `name` of a directory the caller
// holds, opened without following a link so that the way to it is settled: the entry
// itself a directory (`directory`) or a regular file, never a link, and `path`, the
// entry's path, named in the refusal.
Status inspect_entry_at(int dirfd, std::string_view name, bool directory,
                        const std::filesystem::path& path);

// The directories one walk over a tree has already found to be real directories,
// each with every ancestor of its own: a path below one of them needs only the
// components under it examined. It also keeps the directories the walk's reads opened
// from "/" without following a link, so that the next read in the same place goes on
// from the nearest one. Kept for one walk on one thread only, never across operations.
class CheckedDirectories {
 public:
  CheckedDirectories();
  ~CheckedDirectories();
  CheckedDirectories(const CheckedDirectories&) = delete;
  CheckedDirectories& operator=(const CheckedDirectories&) = delete;

  bool contains(const std::string& directory) const;
  void add(std::string directory);
  // The walk's directories opened from "/", made when first asked for; none when "/"
  // cannot be opened.
  base::fs::DirectoryCache* opened();

 private:
  std::vector<std::string> sorted_;
  std::unique_ptr<base::fs::DirectoryCache> opened_;
  bool tried_ = false;
};

// `inspect_path`, with the ancestors that `checked` holds taken as examined and the
// ones it examines added to it: the same checks in the same order, and the same
// failure, for a walk that inspects many paths of one tree.
Status inspect_path(const std::filesystem::path& path, bool directory, CheckedDirectories& checked);

// The bytes of the regular file at `path` (checked by `inspect_path`), refused with
// "metadata file exceeds limit: {path}" when longer than `limit`. At most `limit` + 1
// bytes are ever held.
Result<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit);
// The same, inspecting the path with the directories of one walk (see above).
Result<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit,
                                 CheckedDirectories& checked);

// `read_bounded` with 1 MiB: plugin requirements, locks, environment indexes and
// build manifests of a project.
Result<std::string> read_plugin_project_document(const std::filesystem::path& path);

// The bytes are the target's content: same length, then same SHA-256; otherwise
// `Integrity` with the target's path.
Status verify_target_bytes(const distribution::model::Target& target, std::string_view bytes);

}  // namespace qel::distribution::plugin::local
