// The archive cache store: layout, locks, quota, admission, listing, summary,
// trimming and quota changes. The transfer of an archive is in fetch.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qel/base/fs.hpp"
#include "qel/base/json/value.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

#include "qel/base/digest.hpp"
#include "qel/base/record.hpp"
#include "qel/base/thread.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;

namespace {

DistributionError io_error(const std::error_code& code) {
  return DistributionError::io(code, code.message());
}

const char* const kNotRegular = "cache entry is not a regular file";
const char* const kOverflow = "cache size overflow";

bool add(std::uint64_t& sum, std::uint64_t value) {
  if (value > UINT64_MAX - sum) return false;
  sum += value;
  return true;
}

}  // namespace

namespace download {

Result<bool> regular_file(const stdfs::path& path) {
  auto st = base::fs::status(path, false);
  if (!st) {
    if (st.error().io_code() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(st.error());
  }
  if (!S_ISREG(st->st_mode)) return std::unexpected(invalid(kNotRegular));
  return true;
}

Status validate_digest(std::string_view digest) {
  if (!base::is_sha256_hex(digest)) return std::unexpected(invalid("invalid archive SHA-256"));
  return {};
}

std::string to_json(const CacheInfo& info, base::json::Style style) {
  return base::record::write(info, style);
}

void write_json(base::json::Writer& w, const CacheInfo& info) {
  base::record::Codec<CacheInfo>::write(w, info);
}

DistributionError cancelled_error() {
  return trusted::cancelled_transfer();
}

bool is_cancelled(const DistributionError& error) {
  return error.kind() == DistributionError::Kind::Io &&
         error.io_code() == std::make_error_code(std::errc::operation_canceled);
}

}  // namespace download

Result<DownloadCache> DownloadCache::open(const stdfs::path& directory) {
  // An existing non-directory is reported below as what it is, not as the creation
  // failure it causes.
  if (auto made = base::fs::make_private_directories(directory); !made) {
    const std::error_code ec = made.error().io_code();
    if (ec != std::errc::file_exists && ec != std::errc::not_a_directory) return std::unexpected(io_error(ec));
  }
  auto resolved = base::fs::canonical(directory);
  if (!resolved) return std::unexpected(io_error(resolved.error().io_code()));
  stdfs::path canonical = std::move(*resolved);
  auto st = base::fs::status(canonical, true);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return std::unexpected(invalid("archive cache must be a directory"));
  return DownloadCache(std::move(canonical));
}

Result<base::fs::FileLock> DownloadCache::named_lock(std::string_view name, bool exclusive) const {
  const auto path = directory_ / name;
  if (auto ok = download::regular_file(path); !ok) return std::unexpected(ok.error());
  auto lock = base::fs::FileLock::acquire(
      path, exclusive ? base::fs::FileLock::Mode::Exclusive : base::fs::FileLock::Mode::Shared);
  if (lock) return std::move(*lock);
  // Fetches share "maintenance.lock" and a change of the cache holds it alone; one
  // fetch at a time holds "admission.lock".
  std::string_view holder;
  if (name == "admission.lock")
    holder = "another download into the archive cache";
  else if (name == "maintenance.lock")
    holder = exclusive ? "a download or a read of the archive cache" : "a change of the archive cache";
  if (holder.empty()) return std::unexpected(std::move(lock).error());
  return std::unexpected(base::fs::naming_holder(std::move(lock).error(), holder));
}

Result<base::fs::FileLock> DownloadCache::maintenance_lock(bool exclusive) const {
  return named_lock("maintenance.lock", exclusive);
}

Result<base::fs::FileLock> DownloadCache::lock(std::string_view digest) const {
  const auto path = directory_ / (std::string(digest) + ".lock");
  if (auto ok = download::regular_file(path); !ok) return std::unexpected(ok.error());
  auto lock = base::fs::FileLock::acquire(path, base::fs::FileLock::Mode::Exclusive);
  if (!lock)
    return std::unexpected(invalid("archive cache entry is in use: " + lock.error().message()));
  return lock;
}

Result<std::optional<std::uint64_t>> DownloadCache::quota() const {
  const auto path = directory_ / "quota";
  auto present = download::regular_file(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::uint64_t>{};
  auto file = base::fs::open_file(path, O_RDONLY);
  if (!file) return std::unexpected(std::move(file).error());
  char buffer[32];
  std::size_t length = 0;
  while (length < sizeof buffer) {
    auto n = base::fs::read_some(file->get(), buffer + length, sizeof buffer - length);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    length += *n;
  }
  const std::string_view text(buffer, length);
  if (!base::valid_utf8(text))
    return std::unexpected(
        DistributionError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                              "stream did not contain valid UTF-8"));
  if (text == "unlimited") return std::optional<std::uint64_t>{};
  std::uint64_t value = 0;
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text[0] == '0'))
    return std::unexpected(invalid("invalid cache quota"));
  return std::optional<std::uint64_t>(value);
}

namespace {

// A well-named entry as the directory gave it: 64 hexadecimal digits and ".zip" or
// ".partial".
struct Named {
  std::array<char, 73> name{};
  std::uint8_t length = 0;
  bool partial = false;
  std::string_view view() const { return {name.data(), length}; }
};

// What one look at an entry found: its failure, or what a listing keeps.
struct Looked {
  std::optional<base::Error> failure;
  mode_t mode = 0;
  std::uint64_t size = 0;
  download::Timestamp modified;
};

// A batch of names is about 600 KiB; most caches fit in one. Its entries are looked
// at in runs of `kLooksPerItem`, the items a spread shares out.
constexpr std::size_t kBatch = 8192;
constexpr std::size_t kLooksPerItem = 64;

// A listing's batch (at most about 1 MiB), kept by the thread for its next listing:
// fresh memory costs a page fault per page, which for a large cache is a good part of
// the listing.
struct Scratch {
  std::vector<Named> batch;
  std::vector<Looked> looks;
};

// Looks at every entry of the batch relative to the listed directory. A cache holds
// many thousand archives and each look is a system call with a name lookup, so the
// runs of a batch go to the spread (several threads, when the caller has them).
void look_all(int dir, const std::vector<Named>& batch, std::vector<Looked>& looks,
              const base::Spread& spread) {
  looks.resize(batch.size());
  spread((batch.size() + kLooksPerItem - 1) / kLooksPerItem, [&](std::size_t item) {
    const std::size_t end = std::min(batch.size(), (item + 1) * kLooksPerItem);
    for (std::size_t i = item * kLooksPerItem; i < end; ++i) {
      const auto st = base::fs::status_at(dir, batch[i].view());
      if (!st)
        looks[i] = {std::move(st).error(), 0, 0, {}};
      else
        looks[i] = {std::nullopt, st->st_mode, static_cast<std::uint64_t>(st->st_size), {st->st_mtim.tv_sec, st->st_mtim.tv_nsec}};
    }
  });
}

// Calls `visit(named, metadata)` for every well-named regular entry, in the order the
// directory gives them. Entries are looked at a batch at a time, but a failure is the
// one of the earliest entry, exactly as if each had been looked at in turn.
template <class Visit>
Status walk_entries(const stdfs::path& directory, const base::Spread& spread, Visit&& visit) {
  auto opened = base::fs::open_directory(directory);
  if (!opened) return std::unexpected(opened.error());
  auto dir = base::fs::DirectoryListing::of(std::move(*opened));
  if (!dir) return std::unexpected(dir.error());
  thread_local Scratch scratch;
  std::vector<Named>& batch = scratch.batch;
  std::vector<Looked>& looks = scratch.looks;
  batch.clear();
  std::size_t accepted = 0;
  const auto settle = [&]() -> Status {
    look_all(dir->fd(), batch, looks, spread);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (accepted >= download::kMaxEntries)
        return std::unexpected(invalid("archive cache entry limit exceeded"));
      if (const std::optional<base::Error>& failure = looks[i].failure) {
        // Removed since the directory was read.
        if (failure->io_code() == std::errc::no_such_file_or_directory) continue;
        return std::unexpected(*failure);
      }
      if (!S_ISREG(looks[i].mode)) return std::unexpected(invalid(kNotRegular));
      visit(batch[i], looks[i]);
      ++accepted;
    }
    batch.clear();
    return {};
  };
  for (;;) {
    auto entry = dir->next();
    if (!entry || !*entry) {
      // The entries read before a failed read are judged first, as they would have
      // been had it not failed.
      if (auto settled = settle(); !settled) return settled;
      if (!entry) return std::unexpected(entry.error());
      return {};
    }
    const std::string_view name = (*entry)->name;
    bool partial;
    if (name.ends_with(".zip")) {
      if (name.size() != 68) continue;
      partial = false;
    } else if (name.ends_with(".partial")) {
      if (name.size() != 72) continue;
      partial = true;
    } else {
      continue;
    }
    // A name that passes is plain ASCII, so it is valid UTF-8 too.
    if (!base::is_sha256_hex(name.substr(0, 64))) continue;
    Named& named = batch.emplace_back();
    std::memcpy(named.name.data(), name.data(), name.size());
    named.length = static_cast<std::uint8_t>(name.size());
    named.partial = partial;
    if (batch.size() == kBatch)
      if (auto settled = settle(); !settled) return settled;
  }
}

// Sums of one walk: archives and partial files separately.
Result<download::CacheInfo> summarize(const stdfs::path& directory, const base::Spread& spread) {
  download::CacheInfo info;
  bool overflow = false;
  auto walked = walk_entries(directory, spread, [&](const Named& named, const Looked& looked) {
    overflow |= !add(named.partial ? info.partial_bytes : info.archive_bytes, looked.size);
    ++(named.partial ? info.partial_count : info.archive_count);
  });
  if (!walked) return std::unexpected(walked.error());
  if (overflow) return std::unexpected(invalid(kOverflow));
  return info;
}

}  // namespace

Result<std::vector<download::CacheEntry>> DownloadCache::entries() const {
  std::vector<download::CacheEntry> out;
  auto walked =
      walk_entries(directory_, base::in_order, [&](const Named& named, const Looked& looked) {
        out.push_back({directory_ / named.view(), std::string(named.view().substr(0, 64)),
                       looked.size, looked.modified, named.partial});
      });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Status DownloadCache::check_admission(std::uint64_t incoming) const {
  auto limit = quota();
  if (!limit) return std::unexpected(limit.error());
  if (!*limit) return {};
  auto sums = summarize(directory_, base::in_order);
  if (!sums) return std::unexpected(sums.error());
  std::uint64_t total = sums->archive_bytes;
  if (!add(total, sums->partial_bytes)) return std::unexpected(invalid(kOverflow));
  if (!add(total, incoming)) return std::unexpected(invalid(kOverflow));
  if (total > **limit)
    return std::unexpected(
        invalid("cache quota exceeded; trim unused archives or increase the quota"));
  return {};
}

namespace {

// Sums of one listing: archives and partial files separately.
Result<download::CacheInfo> summarize_listed(const std::vector<download::CacheEntry>& listed) {
  download::CacheInfo info;
  for (const auto& e : listed) {
    if (!add(e.partial ? info.partial_bytes : info.archive_bytes, e.size))
      return std::unexpected(invalid(kOverflow));
    ++(e.partial ? info.partial_count : info.archive_count);
  }
  return info;
}

}  // namespace

Result<download::CacheInfo> DownloadCache::info_locked(const base::Spread& spread) const {
  auto info = summarize(directory_, spread);
  if (!info) return info;
  auto limit = quota();
  if (!limit) return std::unexpected(limit.error());
  info->maximum_bytes = *limit;
  return info;
}

Result<download::CacheInfo> DownloadCache::info(const base::Spread& spread) const {
  auto lease = maintenance_lock(false);
  if (!lease) return std::unexpected(lease.error());
  return info_locked(spread);
}

Result<download::CacheInfo> DownloadCache::trim(std::uint64_t target) const {
  auto exclusive = maintenance_lock(true);
  if (!exclusive) return std::unexpected(exclusive.error());
  auto listed = entries();
  if (!listed) return std::unexpected(listed.error());
  auto sums = summarize_listed(*listed);
  if (!sums) return std::unexpected(sums.error());
  if (auto limit = quota(); !limit) return std::unexpected(limit.error());
  std::uint64_t total = sums->archive_bytes;
  if (!add(total, sums->partial_bytes)) return std::unexpected(invalid(kOverflow));

  std::stable_sort(listed->begin(), listed->end(),
                   [](const download::CacheEntry& a, const download::CacheEntry& b) {
                     if (a.partial != b.partial) return a.partial;
                     if (a.modified != b.modified) return a.modified < b.modified;
                     return a.path.compare(b.path) < 0;
                   });
  for (const auto& entry : *listed) {
    if (total <= target) break;
    auto entry_lock = lock(entry.digest);
    if (!entry_lock) return std::unexpected(entry_lock.error());
    auto present = download::regular_file(entry.path);
    if (!present) return std::unexpected(present.error());
    if (*present) {
      if (auto removed = base::fs::remove_at(AT_FDCWD, entry.path.native()); !removed)
        return std::unexpected(removed.error());
      total -= entry.size;
    }
  }
  return info_locked();
}

Result<download::CacheInfo> DownloadCache::set_quota(std::optional<std::uint64_t> bytes) const {
  auto exclusive = maintenance_lock(true);
  if (!exclusive) return std::unexpected(exclusive.error());
  if (auto ok = download::regular_file(directory_ / "quota"); !ok)
    return std::unexpected(ok.error());
  auto dir = base::fs::open_directory(directory_);
  if (!dir) return std::unexpected(dir.error());
  const std::string text = bytes ? std::to_string(*bytes) : std::string("unlimited");
  // rw-r--r-- at most: whoever may write the quota can refuse every download, so only
  // the owner may; the new file replaces one left writable by others.
  if (auto ok = base::fs::write_atomic_at(dir->get(), "quota", text, base::fs::private_file_mode); !ok)
    return std::unexpected(ok.error());
  return info_locked();
}

}  // namespace qel::distribution
