// The archive cache: verified release archives named by their SHA-256 in one
// directory, shared by installs, repairs, upgrades and download jobs, with resumable
// transfers, a quota and trimming.
//
// Directory layout: "<sha256>.zip" (complete and verified), "<sha256>.partial" (being
// transferred, resumed from its length), "<sha256>.lock" (one archive's lock),
// "admission.lock" (exclusive for a whole fetch: one fetch per cache across all
// processes), "maintenance.lock" (shared by fetches, cached archives and `info`,
// exclusive for `trim` and `set_quota`), "quota" ("unlimited" or a canonical decimal
// byte count) and, briefly, ".tmp" files while the quota is rewritten.
//
// Locks are advisory whole-file locks (`flock` on open file descriptions), taken
// without waiting, in the order maintenance, admission, archive; a held lock is an
// error for the caller, never a wait. Operations block the calling thread (callers run
// them on the blocking pool); no in-memory lock is taken. A cache holds only its path
// and is opened per operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "qel/base/json/value.hpp"

#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/transport/tuf/transport.hpp"

namespace qel::distribution {

class TrustedProvider;

namespace download {

inline constexpr std::size_t kMaxEntries = 100'000;
inline constexpr std::size_t kBufferBytes = 131'072;

// Examines `path` without following a final link: absent is false, a regular file
// true, anything else "cache entry is not a regular file".
Result<bool> regular_file(const std::filesystem::path& path);
// Exactly 64 characters in 0-9 and a-f, else "invalid archive SHA-256".
Status validate_digest(std::string_view digest);

struct Timestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const Timestamp&) const = default;
};

struct CacheEntry {
  std::filesystem::path path;
  std::string digest;
  std::uint64_t size = 0;
  Timestamp modified;
  bool partial = false;
};

struct CacheInfo {
  std::uint64_t archive_bytes = 0;
  std::uint64_t partial_bytes = 0;
  std::uint64_t archive_count = 0;
  std::uint64_t partial_count = 0;
  std::optional<std::uint64_t> maximum_bytes;
  bool operator==(const CacheInfo&) const = default;
};

// The keys in their order; "maximum_bytes" is null without a quota.
std::string to_json(const CacheInfo& info, base::json::Style style);
// The same object, written into an enclosing document.
void write_json(base::json::Writer& writer, const CacheInfo& info);

// Called with (received, total) bytes; must not block or fail.
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The cancellation switch of a fetch, shared with any thread that may stop it: the
// transport's, so that a cancel stops the archive's byte stream at once.
using CancelToken = tuf::CancelToken;

// The error of a fetch stopped by its cancel switch: `Io` with the code
// `operation_canceled` and the text "Download cancelled".
DistributionError cancelled_error();
bool is_cancelled(const DistributionError& error);

// Whether `path` is a regular file of exactly the target's size and SHA-256; absent or
// different is false.
Result<bool> verify_file(const std::filesystem::path& path, const model::Target& target,
                         const CancelToken& cancel = {});

// Where a fetch takes the archive's bytes from: the trusted provider, or a test's own.
// Both transfers write into `fd`, report through `progress`, stop between pieces when
// `cancel` is set, and flush the file to stable storage on success. What they write
// decides nothing: the fetch reads the finished file back and verifies it.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual Status require_signed_target(const model::Target& target) const = 0;
  // The whole archive into an empty file, checked against the signed length and
  // SHA-256 as it streams.
  virtual Status stream_archive(const model::Target& target, int fd,
                                const ProgressCallback& progress,
                                const CancelToken& cancel) const = 0;
  // The rest from `offset`: true when appended, false when the repository declined to
  // serve that range (nothing written).
  virtual Result<bool> append_archive(const model::Target& target, int fd, std::uint64_t offset,
                                      const ProgressCallback& progress,
                                      const CancelToken& cancel) const = 0;
};

// The transfers of a trusted provider.
std::unique_ptr<ArchiveSource> provider_source(const TrustedProvider& provider);

struct FetchOptions {
  CancelToken cancel;
  // The pause before the retry that follows a `Trust` failure.
  std::chrono::milliseconds retry_pause{1000};
};

}  // namespace download

// A verified archive in the cache, holding a shared lease on the cache until it is
// dropped, so that trimming and quota changes cannot remove it meanwhile.
class CachedArchive {
 public:
  CachedArchive(model::Target target, std::filesystem::path path, base::fs::FileLock lease)
      : target_(std::move(target)), path_(std::move(path)), lease_(std::move(lease)) {}
  CachedArchive(CachedArchive&&) noexcept = default;
  CachedArchive& operator=(CachedArchive&&) noexcept = default;

  const model::Target& target() const { return target_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  model::Target target_;
  std::filesystem::path path_;
  base::fs::FileLock lease_;
};

// Called with the archive's target name, received and total; must not block or fail.
using PlanProgressCallback =
    std::function<void(const std::string& target, std::uint64_t received, std::uint64_t total)>;

class DownloadCache {
 public:
  // Creates the directory and its parents when missing and resolves it canonically;
  // "archive cache must be a directory" when it resolves to something else.
  static Result<DownloadCache> open(const std::filesystem::path& directory);

  const std::filesystem::path& directory() const { return directory_; }

  // The lock file `name` in the cache, locked without waiting; "admission.lock" and
  // "maintenance.lock" held elsewhere are the would-block error naming their holder.
  Result<base::fs::FileLock> named_lock(std::string_view name, bool exclusive) const;
  Result<base::fs::FileLock> maintenance_lock(bool exclusive) const;
  // "<digest>.lock", exclusive; a refusal is "archive cache entry is in use: {}".
  Result<base::fs::FileLock> lock(std::string_view digest) const;

  Result<std::optional<std::uint64_t>> quota() const;
  // The well-named archives and partial files, in directory order.
  Result<std::vector<download::CacheEntry>> entries() const;
  // Whether `incoming` more bytes fit the quota; the caller holds "admission.lock".
  Status check_admission(std::uint64_t incoming) const;
  // The caller holds "maintenance.lock". The entries are looked at through `spread`.
  Result<download::CacheInfo> info_locked(const base::Spread& spread = base::in_order) const;
  Result<download::CacheInfo> info(const base::Spread& spread = base::in_order) const;
  // Removes partial files first, then the least recently used archives, until the
  // cache holds at most `target` bytes.
  Result<download::CacheInfo> trim(std::uint64_t target) const;
  // No value clears the quota ("unlimited").
  Result<download::CacheInfo> set_quota(std::optional<std::uint64_t> bytes) const;

  // Brings one signed archive into the cache and hands it out verified: reuses a valid
  // cached copy, resumes a partial file, retries once (after a pause on a `Trust`
  // failure, from zero on an `Integrity` one).
  Result<CachedArchive> fetch(const TrustedProvider& provider, const model::Target& target,
                              const download::ProgressCallback& progress,
                              const download::FetchOptions& options = {}) const;
  Result<CachedArchive> fetch(const download::ArchiveSource& source, const model::Target& target,
                              const download::ProgressCallback& progress,
                              const download::FetchOptions& options = {}) const;

  // Every archive of the plan, one after another, in plan order; the first failure
  // releases the archives fetched before it.
  Result<std::vector<CachedArchive>> fetch_plan(const TrustedProvider& provider,
                                                const model::InstallPlan& plan,
                                                const PlanProgressCallback& progress,
                                                const download::FetchOptions& options = {}) const;
  Result<std::vector<CachedArchive>> fetch_plan(const download::ArchiveSource& source,
                                                const model::InstallPlan& plan,
                                                const PlanProgressCallback& progress,
                                                const download::FetchOptions& options = {}) const;

 private:
  explicit DownloadCache(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path directory_;
};

}  // namespace qel::distribution

namespace qel::base::record {

template <>
struct Fields<distribution::download::CacheInfo> {
  using R = distribution::download::CacheInfo;
  static constexpr std::string_view name = "CacheInfo";
  static constexpr auto fields = std::tuple{
      required("archive_bytes", &R::archive_bytes), required("partial_bytes", &R::partial_bytes),
      required("archive_count", &R::archive_count), required("partial_count", &R::partial_count),
      nullable("maximum_bytes", &R::maximum_bytes)};
};

}  // namespace qel::base::record
