// Removal of managed engine installations: quarantine, restore and purge.
//
// A managed installation is never deleted in one step. Uninstalling renames its tree
// to ".qel-removed-<uuid>" beside it and drops its registration; the quarantined tree
// is later restored (moved back, verified, registered again) or purged (deleted, but
// only the entries that the purge journal recorded after the tree was verified). The
// workflows are methods of `Application`; this header holds their error type and the
// helpers they are made of.
//
// The helpers only look at and move files; none takes a lock. `require_idle` reads
// the live process table from /proc. `delete_journaled` deletes relative to directory
// descriptors that were opened without following links, and refuses, before removing
// anything, an entry that the purge journal does not list with the same kind, so that
// nothing outside the journaled quarantine can be reached through a link or an entry
// added after the journal was written. Any thread may call them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/core/app/install.hpp"
#include "qel/core/base/locks.hpp"
#include "qel/core/base/module_error.hpp"
#include "qel/distribution/error.hpp"
#include "qel/storage/error.hpp"
#include "qel/storage/removal_jobs.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::removal {

// The alternatives, each of its kind: the five wrapping variants show the
// wrapped error's text and its own cause; "removal worker failed: {}" has the worker
// failure as its cause; "removal blocked: {}" has none; `Invalid` is a refusal of the
// foundation's, shown unchanged.
enum class RemovalErrorKind : std::uint8_t {
  Io,
  Storage,
  Install,
  Distribution,
  Json,
  Worker,
  Blocked,
  Invalid
};

class RemovalError
    : public ModuleError<Of<RemovalErrorKind::Io, base::IoError>,
                         Of<RemovalErrorKind::Storage, storage::StorageError>,
                         Of<RemovalErrorKind::Install, install::InstallError>,
                         Of<RemovalErrorKind::Distribution, distribution::DistributionError>,
                         Of<RemovalErrorKind::Json, base::JsonError>,
                         Of<RemovalErrorKind::Worker, WorkerFailure<"removal worker failed: ">>,
                         Of<RemovalErrorKind::Blocked,
                            OwnFailure<"removal blocked: ", errors::ErrorCode::Blocked>>,
                         Of<RemovalErrorKind::Invalid, Refusal>> {
 public:
  using Kind = RemovalErrorKind;

  using ModuleError::ModuleError;
  // A blocking worker that failed; `detail` is its failure's text.
  static RemovalError worker(std::string detail) { return RemovalError(TaskFailure{std::move(detail)}); }
  static RemovalError blocked(std::string text) {
    return RemovalError(OwnFailure<"removal blocked: ", errors::ErrorCode::Blocked>{std::move(text)});
  }

  // The text of `Worker` and `Blocked`, without the prefix of its display; null for
  // the wrapping variants.
  const std::string* text() const;
};

template <class T>
using Result = std::expected<T, RemovalError>;

RemovalError blocked(std::string text);

// The canonical installation root and its quarantine path beside it.
struct RemovalPaths {
  std::filesystem::path root;
  std::filesystem::path quarantine;
  bool operator==(const RemovalPaths&) const = default;
};

// The purge journal: each entry's path relative to the quarantine ("/"-separated)
// mapped to true for a directory and false for a regular file, ordered component by
// component ("a/b" before "a-b").
struct ComponentOrder {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using PurgeTree = std::map<std::string, bool, ComponentOrder>;

// How far an uninstall or a purge is, told to its caller as it goes, on the thread
// at work (a pool task's); the caller's function must not block. Moving names the
// tree before its rename; Verifying the quarantined inventory file about to be
// checked (relative to the quarantine; empty once all are), with the files and
// bytes checked so far of the inventory's; Deleting the quarantine, with its entries
// deleted so far of those listed, every few hundred and at the end.
struct Progress {
  enum class Phase : std::uint8_t { Moving, Verifying, Deleting };
  Phase phase = Phase::Moving;
  std::string path;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total_bytes = 0;
};
using ProgressReport = std::function<void(const Progress&)>;

// The most entries a quarantine may hold to be purged.
inline constexpr std::size_t max_purge_entries = 1'000'000;

// The prefix of every quarantine directory's name.
inline constexpr std::string_view quarantine_prefix = ".qel-removed-";

// `base::fs::directory` in removal's terms: true for a directory, false when
// nothing is there; any other entry, a link included, is `Blocked` "not a normal
// directory: {path}". Links are not followed.
Result<bool> directory(const std::filesystem::path& path);

// True when `path` lies inside `root` component by component, or its canonical form
// does; a path that cannot be made canonical only counts by the first test.
bool related_path(const std::filesystem::path& path, const std::filesystem::path& root);

// True when the kernel's link text of a process's executable or working directory
// (/proc/<pid>/exe, /proc/<pid>/cwd), already resolved, lies inside `root` as text,
// read with and without a trailing " (deleted)". Nothing is looked up on the file
// system, so a process sitting in a stale network or user-space mount cannot block it.
bool related_link_text(const std::filesystem::path& text, const std::filesystem::path& root);
// Checks the identity `id` (a canonical, non-nil UUID text) and that `recorded_root`
// is exactly the canonical managed root joined with it.
Result<RemovalPaths> removal_paths(const std::filesystem::path& managed_root, std::string_view id,
                                   const std::filesystem::path& recorded_root);

// One running process as /proc shows it; a path the caller may not read is absent.
struct ProcessEntry {
  pid_t pid = 0;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> working_directory;
  std::string name;
};

// The running processes of the system by ascending pid, leaving out those every thread
// of which is ending or has ended (waiting to be reaped); empty when /proc cannot be
// read. A process whose leader thread has left takes its executable and working
// directory from a thread still running.
std::vector<ProcessEntry> running_processes();

// Refuses while any process runs from, or works in, `path` (`related_link_text`; `path`
// is canonical), or while a process whose name starts with "qel" cannot be located; `require_idle(path)` asks /proc.
Result<void> require_idle(const std::filesystem::path& path, std::span<const ProcessEntry> processes);
Result<void> require_idle(const std::filesystem::path& path);

// Moves `root` to `quarantine` after `require_idle(root)`, or accepts the move as done
// when only the quarantine exists; both or neither is ambiguous. The rename never
// replaces anything; a flush of its directory that fails after it is a warning
// (qel/base/warnings.hpp), for the tree has moved.
Result<void> quarantine(const std::filesystem::path& root, const std::filesystem::path& quarantine);

// Lists the quarantine tree without following links: only directories and regular
// files with one link, all on the quarantine's device, at most `limit` entries, every
// relative path valid UTF-8.
Result<PurgeTree> check_purge_tree(const std::filesystem::path& quarantine,
                                   std::size_t limit = max_purge_entries);

// The journal as stored: compact JSON in component order; and its reading back.
std::string purge_journal_json(const PurgeTree& tree);
Result<PurgeTree> parse_purge_journal(std::string_view text);

// Deletes the quarantine directory and everything below it. The tree is listed once
// with the rules of `check_purge_tree`, and every entry found must be in the journal
// with the same kind, else `Blocked` "quarantine contains paths not authorized by the
// purge journal" before anything is deleted. Then only the listed entries are removed,
// children first, each by name below its directory's descriptor: an entry that
// appears after the listing is never removed, and its directory stays (`Io`). Entries
// of the journal that are already gone are fine, as is a quarantine that is gone. The
// parent directory is flushed at the end; that flush failing, with everything deleted,
// is a warning. A bounded number of descriptors is used
// whatever the tree's shape, here and in `check_purge_tree`.
// `progress`, when given, is told of the deletion (Deleting).
Result<void> delete_journaled(const std::filesystem::path& quarantine, const PurgeTree& journal,
                              const ProgressReport& progress = {});

// The two locks a removal workflow holds for its whole length: the installation
// transaction lock, then the exclusive engine lease of the installation.
struct Locks {
  FileLock transaction;
  std::optional<FileLock> lease;
};

// The workflows report their durable steps to the installation journal's step hook
// (the test hook "install.step", managed_engines.hpp): "removal journaled" (pending row
// written, registration gone), "tree quarantined" (tree moved, row not yet updated),
// "restoring" (row moved to restoring), "tree restored" (tree back at its root, not
// yet registered), "purge journaled" (purge journal written) and "purge entry
// deleted" (after each entry).

// ---- The workflows, over the application's store, paths and blocking pool. Each
// blocks its caller and runs its file work on the blocking pool while the caller
// waits; they hold the installation transaction lock across those waits, so, like
// the installation workflows, at most one of them waits at a time and a pool task
// may call them.
//
// Every removal workflow takes the installation transaction lock (`Install` when it
// is held), then the exclusive engine lease of the installation (`Io`, would-block
// while an engine started by this system runs), holds both to its end and releases
// them on every path. Refusals are `Blocked` and leave tree and journal as they were.

// Refuses a tree that another registration or a project still refers to: another
// installation whose binary directory or root is related to `path`, a project pinned
// to `registry_id` or whose manifest lies inside `path`.
std::expected<void, RemovalError> protect_references(const Application& app, std::int64_t registry_id,
                                                     const std::filesystem::path& path);
// Journals the removal, drops the registration and moves the tree to quarantine.
// `progress`, when given, is told of the move (Moving).
std::expected<void, RemovalError> uninstall_managed(const Application& app, std::int64_t registry_id,
                                                    const ProgressReport& progress = {});
// Moves the tree of a pending removal to quarantine (or finds it there) and marks
// the row quarantined; the locks are released at the end.
std::expected<storage::RemovalJob, RemovalError> finish_removal(const Application& app, storage::RemovalJob row,
                                                                const RemovalPaths& paths, Locks locks,
                                                                const ProgressReport& progress = {});
// Carries on a pending removal that stopped before its row was marked quarantined.
std::expected<void, RemovalError> recover_removal(const Application& app, std::string_view id);
// Verifies the quarantined tree, moves it back and registers it again (a new id).
std::expected<void, RemovalError> restore_removed(const Application& app, std::string_view id);
// Verifies and journals the quarantined tree, then deletes exactly what the journal
// lists; a later entry blocks the deletion.
// `progress`, when given, is told of the verification and of the deletion.
std::expected<void, RemovalError> purge_removed(const Application& app, std::string_view id,
                                                const ProgressReport& progress = {});

}  // namespace qel::core::removal
