// Integrity inspection: proving that a managed installation directory is still
// exactly what publication wrote.
//
// `inspect_tree` works offline from the tree alone. Until the tree's identity is
// established (the installation marker names the expected installation and
// components, its copy of the release document is the signed one and agrees with
// the marker) every fault fails the whole inspection. After that, each deviation,
// an inventory file with another size, mode or content, a missing one, anything not
// in the inventory, becomes one `IntegrityIssue`: the report keeps the first 200
// and counts them all. Nothing on the way to any checked path may be a symbolic
// link, and neither the walk nor the file checks follow one: each directory, and
// each file read or hashed, is opened from its parent's descriptor. Inspection
// only reads: it never creates, changes, moves or removes anything, and takes no lock
// (keeping the tree still is the caller's business).
//
// `verify_file` is the file check the package store shares: size, then mode, then
// SHA-256 streamed through a 64 KiB buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/distribution/installation/publish.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::recovery {

struct IntegrityIssue {
  std::string path;    // relative to the installation root, "/"-separated
  std::string detail;  // a fixed text, or a failure's display text
  bool operator==(const IntegrityIssue&) const = default;
};

struct IntegrityReport {
  static constexpr std::size_t kKept = 200;

  std::uint64_t checked_files = 0;
  std::uint64_t issue_count = 0;
  std::vector<IntegrityIssue> issues;  // the first `kKept` found

  void issue(std::string path, std::string detail);
  void issue(std::string path, const DistributionError& error) { issue(std::move(path), error.display()); }
};

struct Inspection {
  installation::PublishedInstallation installation;
  IntegrityReport report;
};

// At most `limit` bytes of a file (following links); more is "recovery metadata
// exceeds limit".
Result<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// `relative` below `root`, each component examined without following links: a link,
// a non-directory on the way, or a last component of the wrong type is "invalid
// recovery path: {relative}"; a component that cannot be examined is an I/O failure.
Result<std::filesystem::path> checked_path(const std::filesystem::path& root,
                                           std::string_view relative, bool directory);

// `path` as it is opened, never through a link in its last component (the directories
// on the way are the caller's to check).
Status verify_file(const std::filesystem::path& path, const model::FileEntry& entry);
// The same for `name` inside the directory `dirfd` the caller holds, never through a
// link; `path`, the file's path, names it in a failure.
Status verify_file_at(int dirfd, std::string_view name, const std::filesystem::path& path,
                      const model::FileEntry& entry);

// How far an inspection's file checks are, told before each inventory file is
// checked (`path`, relative to the root), again each 16 MiB of a large one hashed,
// and once when all are (`path` empty): the files checked so far and the bytes
// hashed so far, of the inventory's.
struct Checking {
  std::string_view path;
  std::uint64_t files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total_bytes = 0;
};
using CheckProgress = std::function<void(const Checking&)>;

Result<Inspection> inspect_tree(const std::filesystem::path& parent, const model::Uuid& uuid,
                                std::string_view directory_name, const model::Target& release,
                                std::span<const std::string> components, const CheckProgress& progress = {});

// `inspect_tree` of the directory named by the UUID's hyphenated lower-case form.
Result<Inspection> inspect_published(const std::filesystem::path& parent, const model::Uuid& uuid,
                                     const model::Target& release,
                                     std::span<const std::string> components);

// The installation when the report holds no issue; else "{path}: {detail} ({count}
// integrity issues)" of the first kept issue.
Result<installation::PublishedInstallation> require_clean(Inspection inspection);

Result<installation::PublishedInstallation> verify_published(
    const std::filesystem::path& parent, const model::Uuid& uuid, const model::Target& release,
    std::span<const std::string> components);

// The same for the quarantined tree ".qel-removed-{uuid}".
Result<installation::PublishedInstallation> verify_quarantined(
    const std::filesystem::path& parent, const model::Uuid& uuid, const model::Target& release,
    std::span<const std::string> components, const CheckProgress& progress = {});

// Test hooks (`TestHook<std::string_view>`), so that a test can change the tree
// between a check and the read it guards; either may be set at any time.
// "recovery.directory_checked" is called with a directory's relative path ("" for the
// root) after the walk has checked it and before it reads it; "recovery.file_checked"
// with the relative path of a file it reads (the marker, the release copy, each
// inventory file) after the path was checked and before the file is opened.

}  // namespace qel::distribution::recovery

namespace qel::base::record {

template <>
struct Fields<distribution::recovery::IntegrityIssue> {
  using R = distribution::recovery::IntegrityIssue;
  static constexpr std::string_view name = "IntegrityIssue";
  static constexpr auto fields = std::tuple{required("path", &R::path), required("detail", &R::detail)};
};

template <>
struct Fields<distribution::recovery::IntegrityReport> {
  using R = distribution::recovery::IntegrityReport;
  static constexpr std::string_view name = "IntegrityReport";
  static constexpr auto fields = std::tuple{required("checked_files", &R::checked_files),
                                            required("issue_count", &R::issue_count),
                                            required("issues", &R::issues)};
};

}  // namespace qel::base::record
