// The verified fetch of one archive into the cache, and of a whole plan.
//
// A fetch holds, in this order, the shared maintenance lease (handed to the result),
// the exclusive admission lock and the archive's exclusive lock; the last two are
// released when the fetch ends, all three on failure or cancellation. A ".zip" file
// is only ever made by renaming a partial file that has just verified, as it is on
// disk: complete, flushed and closed (each checked), then read back and hashed; what
// the transfer meant to write decides nothing. The rename is the fetch's result: from
// it on, the verified archive is in the cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "qel/base/digest.hpp"
#include "qel/base/test_hook.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;

namespace download {

namespace {
// Told the partial file's path once a transfer into it has ended, before the fetch
// decides on the file, on the fetching thread.
base::TestHook<const stdfs::path&> transfer_written_hook{"download.transfer_written"};
}  // namespace

Result<bool> verify_file(const stdfs::path& path, const model::Target& target,
                         const CancelToken& cancel) {
  auto present = regular_file(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return false;
  auto opened = base::fs::open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(std::move(opened).error());
  const base::fs::Fd fd = std::move(*opened);
  auto st = base::fs::status(fd.get());
  if (!st) return std::unexpected(st.error());
  if (static_cast<std::uint64_t>(st->st_size) != target.size) return false;
  QEL_TRY_ASSIGN(const bool same,
                 base::content_matches(fd.get(), target.size, target.sha256, kBufferBytes,
                                       [&cancel]() -> base::Status {
                                         if (cancel.cancelled())
                                           return std::unexpected(trusted::cancelled_transfer());
                                         return {};
                                       }));
  return same;
}

}  // namespace download

namespace {

using download::CancelToken;

struct Paths {
  stdfs::path archive;
  stdfs::path partial;
};

// The ending of one attempt: the archive, an error returned at once, or a transfer
// failure handled by the retry rules.
struct Attempt {
  std::optional<CachedArchive> archive;
  std::optional<DistributionError> fail;
  std::optional<DistributionError> transfer;
};

Attempt done(CachedArchive archive) {
  return {std::move(archive), {}, {}};
}
Attempt fail(DistributionError error) {
  return {{}, std::move(error), {}};
}
Attempt transfer_failed(DistributionError error) {
  return {{}, {}, std::move(error)};
}

Status remove_file(const stdfs::path& path) {
  auto removed = base::fs::remove_at(AT_FDCWD, path.native());
  if (!removed && removed.error().io_code() != std::errc::no_such_file_or_directory)
    return std::unexpected(removed.error());
  return {};
}

// The length of a file, following links.
Result<std::uint64_t> length_of(const stdfs::path& path) {
  auto st = base::fs::status(path, true);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

class Fetcher {
 public:
  Fetcher(const DownloadCache& cache, const download::ArchiveSource& source,
          const model::Target& target, const download::ProgressCallback& progress,
          const download::FetchOptions& options, int dirfd, Paths paths)
      : cache_(cache),
        source_(source),
        target_(target),
        progress_(progress),
        options_(options),
        dirfd_(dirfd),
        paths_(std::move(paths)) {}

  Attempt attempt(base::fs::FileLock& lease) {
    const auto& cancel = options_.cancel;
    if (cancel.cancelled()) return fail(download::cancelled_error());
    std::uint64_t offset = 0;
    auto present = download::regular_file(paths_.partial);
    if (!present) return fail(present.error());
    if (*present) {
      auto length = length_of(paths_.partial);
      if (!length) return fail(length.error());
      offset = *length;
    }
    if (offset >= target_.size && *present) {
      // Complete, but perhaps never flushed: an earlier fetch may have ended before it.
      auto found = base::fs::open_at(dirfd_, name(".partial"), O_RDONLY);
      if (!found) return fail(found.error());
      auto valid = verified(std::move(*found));
      if (!valid) return fail(valid.error());
      if (*valid) {
        if (auto ok = publish(); !ok) return fail(ok.error());
        report(target_.size);
        return done(CachedArchive(target_, paths_.archive, std::move(lease)));
      }
      if (auto ok = remove_file(paths_.partial); !ok) return fail(ok.error());
      offset = 0;
    }

    const std::uint64_t missing = target_.size - offset;
    if (auto ok = admit(missing, "insufficient free space for archive"); !ok)
      return fail(ok.error());

    std::optional<base::fs::Fd> file;
    if (offset > 0) {
      auto resumed = base::fs::open_at(dirfd_, name(".partial"), O_WRONLY | O_APPEND);
      if (!resumed) return fail(resumed.error());
      auto appended = source_.append_archive(target_, resumed->get(), offset, progress_, cancel);
      if (!appended) return transfer_failed(appended.error());
      if (*appended) {
        file = std::move(*resumed);
      } else {
        resumed->reset();  // the file goes: what its close says does not matter
        if (auto ok = remove_file(paths_.partial); !ok) return fail(ok.error());
        if (auto ok = admit(target_.size, "insufficient free space for a full archive transfer");
            !ok)
          return fail(ok.error());
      }
    }
    if (!file) {
      auto fresh = base::fs::open_at(dirfd_, name(".partial"), O_WRONLY | O_CREAT | O_TRUNC,
                                        base::fs::private_file_mode);
      if (!fresh) return fail(fresh.error());
      file = std::move(*fresh);
      if (auto ok = source_.stream_archive(target_, file->get(), progress_, cancel); !ok)
        return transfer_failed(ok.error());
    }

    download::transfer_written_hook(paths_.partial);
    auto valid = verified(std::move(*file));
    if (!valid) return fail(valid.error());
    if (!*valid) return transfer_failed(integrity());
    if (auto ok = publish(); !ok) return fail(ok.error());
    return done(CachedArchive(target_, paths_.archive, std::move(lease)));
  }

  // The rules after a failed transfer; nothing when the next attempt should run.
  std::optional<DistributionError> after_failure(const DistributionError& error, int number) {
    if (download::is_cancelled(error)) return error;  // the partial file stays for a resume
    if (error.kind() == DistributionError::Kind::Trust && number == 0) {
      if (options_.cancel.sleep_for(options_.retry_pause)) return download::cancelled_error();
      return std::nullopt;
    }
    if (error.kind() == DistributionError::Kind::Integrity) {
      if (auto ok = remove_file(paths_.partial); !ok) return ok.error();
      if (number == 0) return std::nullopt;
      return integrity();
    }
    // A complete or overlong partial file cannot be resumed; a shorter one can.
    if (auto length = length_of(paths_.partial); length && *length >= target_.size) {
      if (auto ok = remove_file(paths_.partial); !ok) return ok.error();
    }
    return error;
  }

  void report(std::uint64_t received) const {
    if (progress_) progress_(received, target_.size);
  }

 private:
  std::string name(std::string_view suffix) const { return target_.sha256 + std::string(suffix); }

  DistributionError integrity() const { return DistributionError::integrity(target_.path); }

  // Whether the partial file open as `file` is the archive, as the disk holds it: the
  // file is flushed and closed (a write that failed may show only there), then read
  // back by its name.
  Result<bool> verified(base::fs::Fd file) const {
    if (auto ok = base::fs::sync_file(file.get()); !ok) return std::unexpected(ok.error());
    if (auto ok = base::fs::close(file); !ok) return std::unexpected(ok.error());
    return download::verify_file(paths_.partial, target_, options_.cancel);
  }

  Status admit(std::uint64_t bytes, const char* insufficient) const {
    if (auto ok = cache_.check_admission(bytes); !ok) return ok;
    auto free = base::fs::free_bytes(dirfd_);
    if (!free) return std::unexpected(free.error());
    if (bytes > *free) return std::unexpected(invalid(insufficient));
    return {};
  }

  // The rename hands the archive to every later step: a failed flush of the directory
  // after it is the layer's warning, not the fetch's failure.
  Status publish() const {
    QEL_TRY(base::fs::rename_at(dirfd_, name(".partial"), dirfd_, name(".zip")));
    base::fs::sync_directory_after_rename(dirfd_, name(".zip"));
    return {};
  }

  const DownloadCache& cache_;
  const download::ArchiveSource& source_;
  const model::Target& target_;
  const download::ProgressCallback& progress_;
  const download::FetchOptions& options_;
  int dirfd_;
  Paths paths_;
};

// Marks a reused archive as recently used for trimming; best effort.
void touch(const stdfs::path& path) {
  auto file = base::fs::open_file(path, O_WRONLY | O_NOFOLLOW);
  if (!file) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)base::fs::set_times(file->get(), times);
}

}  // namespace

Result<CachedArchive> DownloadCache::fetch(const download::ArchiveSource& source,
                                           const model::Target& target,
                                           const download::ProgressCallback& progress,
                                           const download::FetchOptions& options) const {
  QEL_TRY(source.require_signed_target(target));
  QEL_TRY(download::validate_digest(target.sha256));
  auto lease = maintenance_lock(false);
  if (!lease) return std::unexpected(lease.error());
  auto admission = named_lock("admission.lock", true);
  if (!admission) return std::unexpected(admission.error());
  auto entry = lock(target.sha256);
  if (!entry) return std::unexpected(entry.error());
  auto dir = base::fs::open_directory(directory_);
  if (!dir) return std::unexpected(dir.error());

  Paths paths{directory_ / (target.sha256 + ".zip"), directory_ / (target.sha256 + ".partial")};
  auto cached = download::verify_file(paths.archive, target, options.cancel);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) {
    auto partial = download::regular_file(paths.partial);
    if (!partial) return std::unexpected(partial.error());
    if (*partial) QEL_TRY(remove_file(paths.partial));
    if (progress) progress(target.size, target.size);
    touch(paths.archive);
    return CachedArchive(target, paths.archive, std::move(*lease));
  }
  auto stale = download::regular_file(paths.archive);
  if (!stale) return std::unexpected(stale.error());
  if (*stale) QEL_TRY(remove_file(paths.archive));

  Fetcher fetcher(*this, source, target, progress, options, dir->get(), std::move(paths));
  for (int number = 0;; ++number) {
    auto outcome = fetcher.attempt(*lease);
    if (outcome.archive) return std::move(*outcome.archive);
    if (outcome.fail) return std::unexpected(std::move(*outcome.fail));
    auto final = fetcher.after_failure(*outcome.transfer, number);
    if (final) return std::unexpected(std::move(*final));
    if (number == 1) return std::unexpected(std::move(*outcome.transfer));
  }
}

Result<CachedArchive> DownloadCache::fetch(const TrustedProvider& provider,
                                           const model::Target& target,
                                           const download::ProgressCallback& progress,
                                           const download::FetchOptions& options) const {
  auto source = download::provider_source(provider);
  return fetch(*source, target, progress, options);
}

Result<std::vector<CachedArchive>> DownloadCache::fetch_plan(
    const download::ArchiveSource& source, const model::InstallPlan& plan,
    const PlanProgressCallback& progress, const download::FetchOptions& options) const {
  std::vector<CachedArchive> out;
  out.reserve(plan.archives.size());
  for (const auto& target : plan.archives) {
    auto archive = fetch(
        source, target,
        [&](std::uint64_t received, std::uint64_t total) {
          if (progress) progress(target.path, received, total);
        },
        options);
    if (!archive) return std::unexpected(archive.error());
    out.push_back(std::move(*archive));
  }
  return out;
}

Result<std::vector<CachedArchive>> DownloadCache::fetch_plan(
    const TrustedProvider& provider, const model::InstallPlan& plan,
    const PlanProgressCallback& progress, const download::FetchOptions& options) const {
  auto source = download::provider_source(provider);
  return fetch_plan(*source, plan, progress, options);
}

}  // namespace qel::distribution
