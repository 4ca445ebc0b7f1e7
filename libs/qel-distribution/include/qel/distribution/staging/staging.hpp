// Staging: turning verified archives into a file tree that matches a signed
// inventory exactly.
//
// `extract_archive` is the one ZIP extractor of the system (engine releases, plugin
// and content packages). Every archive it reads came from a network, so it treats
// each as hostile: it re-hashes the file against its signed `Target`, reads the
// central directory itself to refuse duplicate, overlapping and excess entries, has
// the ZIP library check every local header against its central record, and then
// writes only inventory files, each created new below the destination through
// directory descriptors that never follow a link, never past its inventory size,
// hashed while written, given exactly its inventory mode and flushed. Nothing is
// created for directory entries; nothing outside the destination is touched. Files
// already written stay when it fails: the caller disposes of the destination.
//
// `stage_release` plans a release, checks the budget and the free space, matches the
// cached archives with the plan and extracts every component into a new
// ".qel-stage-XXXXXX" directory of the managed-installations parent, then checks
// the staged build manifest. The `StagedRelease` removes that directory when it is
// dropped, unless publication moved it away (`release_directory`).
//
// Both are synchronous (run them on a blocking pool) and take no lock: the caller
// keeps the archives' cache leases (the `CachedArchive` values a fetch returned) alive
// until staging ends.
//
// A staging of a large release reads and writes gigabytes: `stage_release` tells a
// `StageProgress` how far it is, through a `Meter` that `extract_archive` feeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/download/cache.hpp"

namespace qel::distribution::staging {

// A verified archive on disk: its signed `Target` and the file that holds it (the
// archive cache's "<sha256>.zip"). The caller holds whatever lease keeps the file.
struct ArchiveFile {
  model::Target target;
  std::filesystem::path path;
};

// The byte budget of an installation: `plan` fits when its installed bytes are at
// most `budget` (equal fits). Every caller that budgets a plan goes by this one rule
// and words its own refusal; staging's (`stage_release`) is "installation exceeds
// configured staging budget".
bool within_budget(const model::InstallPlan& plan, std::uint64_t budget);

// How far a staging is: the signed path of the archive being verified or extracted,
// and the bytes done of the staging's total, which counts every archive once, hashed
// whole against its signed digest, and every inventory file once, written. Told at
// most once per MiB of bytes done, and once with `done` equal to `total` when
// everything is written; never from two threads at once; must not block.
using StageProgress = std::function<void(std::string_view target, std::uint64_t done, std::uint64_t total)>;

// The count behind a `StageProgress`, fed by the extracting threads. A report that
// would wait for another thread's is left out: the next MiB tells it.
class Meter {
 public:
  Meter(StageProgress report, std::uint64_t total) : report_(std::move(report)), total_(total) {}
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  void add(std::string_view target, std::uint64_t bytes);
  // The last report, with everything done, told once every thread that fed the
  // meter has ended.
  void finish(std::string_view target);

 private:
  StageProgress report_;
  std::uint64_t total_;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> told_{0};
  std::mutex telling_;
};

// The files of archives fetched into the archive cache; the leases stay with
// `archives`.
std::vector<ArchiveFile> archive_files(std::span<const CachedArchive> archives);

// Its test hook "staging.file_written" (`TestHook<std::string_view>`), for the crash
// tests, is called with the inventory path after each file is written and flushed, on
// the thread that wrote it (possibly several at once).
// `meter`, when given, is told of the archive's bytes as they are hashed and of the
// files' bytes as they are written.
Status extract_archive(const model::Target& target, std::span<const model::FileEntry> inventory,
                       const std::filesystem::path& archive,
                       const std::filesystem::path& destination, Meter* meter = nullptr);

class StagedRelease {
 public:
  StagedRelease(model::InstallPlan plan, std::filesystem::path directory)
      : plan_(std::move(plan)), directory_(std::move(directory)) {}
  ~StagedRelease();
  StagedRelease(StagedRelease&& other) noexcept;
  StagedRelease& operator=(StagedRelease&&) = delete;
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;

  const model::InstallPlan& plan() const { return plan_; }
  // The staging directory: the canonical parent joined with ".qel-stage-XXXXXX".
  const std::filesystem::path& directory() const { return directory_; }
  // Called once the directory was moved away: dropping no longer removes it.
  void release_directory() { directory_.clear(); }

 private:
  model::InstallPlan plan_;
  std::filesystem::path directory_;
};

Result<StagedRelease> stage_release(const model::ReleaseManifest& release,
                                    std::span<const std::string> selection,
                                    std::span<const ArchiveFile> archives,
                                    const std::filesystem::path& parent, std::uint64_t budget);
// The same for the release's plan of the selection, made once by the caller, which
// also checks the budget against it; `progress`, when given, is told how far it is.
Result<StagedRelease> stage_release(const model::ReleaseManifest& release, model::InstallPlan plan,
                                    std::span<const ArchiveFile> archives,
                                    const std::filesystem::path& parent, std::uint64_t budget,
                                    const StageProgress& progress = {});
// The same for archives verified into the archive cache by a fetch.
Result<StagedRelease> stage_release(const model::ReleaseManifest& release,
                                    std::span<const std::string> selection,
                                    std::span<const CachedArchive> archives,
                                    const std::filesystem::path& parent, std::uint64_t budget);

}  // namespace qel::distribution::staging
