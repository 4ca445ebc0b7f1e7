// The archive cache store: layout, locks, quota, admission, listing, summary,
// trimming and quota changes. The transfer of an archive is in fetch.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

#include "qel/distribution/base/record.hpp"
#include "qel/distribution/base/utf8.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution {

template <>
struct record::Fields<download::CacheInfo> {
  using R = download::CacheInfo;
  static constexpr std::string_view name = "CacheInfo";
  static constexpr auto fields = std::tuple{
      required("archive_bytes", &R::archive_bytes), required("partial_bytes", &R::partial_bytes),
      required("archive_count", &R::archive_count), required("partial_count", &R::partial_count),
      nullable("maximum_bytes", &R::maximum_bytes)};
};

namespace stdfs = std::filesystem;

namespace {

DistributionError errno_error(int code) {
  return fs::io_error(code);
}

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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errno_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid(kNotRegular));
  return true;
}

Status validate_digest(std::string_view digest) {
  bool ok = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  if (!ok) return std::unexpected(invalid("invalid archive SHA-256"));
  return {};
}

std::string to_json(const CacheInfo& info, json::Style style) {
  return record::write(info, style);
}

void write_json(json::Writer& w, const CacheInfo& info) {
  record::Codec<CacheInfo>::write(w, info);
}

DistributionError cancelled_error() {
  return trusted::cancelled_transfer();
}

bool is_cancelled(const DistributionError& error) {
  return error.kind() == DistributionError::Kind::Io &&
         error.io_code() == std::make_error_code(std::errc::operation_canceled);
}

Result<std::uint64_t> free_space(const stdfs::path& directory) {
  struct statvfs st {};
  if (::statvfs(directory.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t fragment = st.f_frsize;
  if (fragment != 0 && blocks > UINT64_MAX / fragment) return UINT64_MAX;
  return blocks * fragment;
}

}  // namespace download

Result<DownloadCache> DownloadCache::open(const stdfs::path& directory) {
  std::error_code ec;
  stdfs::create_directories(directory, ec);
  // An existing non-directory is reported below as what it is, not as the creation
  // failure it causes.
  if (ec && ec != std::errc::file_exists && ec != std::errc::not_a_directory)
    return std::unexpected(io_error(ec));
  auto canonical = stdfs::canonical(directory, ec);
  if (ec) return std::unexpected(io_error(ec));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(invalid("archive cache must be a directory"));
  return DownloadCache(std::move(canonical));
}

Result<fs::FileLock> DownloadCache::named_lock(std::string_view name, bool exclusive) const {
  const auto path = directory_ / name;
  if (auto ok = download::regular_file(path); !ok) return std::unexpected(ok.error());
  return fs::FileLock::acquire(
      path, exclusive ? fs::FileLock::Mode::Exclusive : fs::FileLock::Mode::Shared);
}

Result<fs::FileLock> DownloadCache::maintenance_lock(bool exclusive) const {
  return named_lock("maintenance.lock", exclusive);
}

Result<fs::FileLock> DownloadCache::lock(std::string_view digest) const {
  const auto path = directory_ / (std::string(digest) + ".lock");
  if (auto ok = download::regular_file(path); !ok) return std::unexpected(ok.error());
  auto lock = fs::FileLock::acquire(path, fs::FileLock::Mode::Exclusive);
  if (!lock)
    return std::unexpected(invalid("archive cache entry is in use: " + lock.error().message()));
  return lock;
}

Result<std::optional<std::uint64_t>> DownloadCache::quota() const {
  const auto path = directory_ / "quota";
  auto present = download::regular_file(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::uint64_t>{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  fs::Fd owned(fd);
  char buffer[32];
  std::size_t length = 0;
  while (length < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  const std::string_view text(buffer, length);
  if (!distribution::valid_utf8(text))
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

Result<std::vector<download::CacheEntry>> DownloadCache::entries() const {
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return std::unexpected(errno_error(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::vector<download::CacheEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno_error(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (!distribution::valid_utf8(name)) continue;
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
    const auto digest = name.substr(0, 64);
    if (!download::validate_digest(digest)) continue;
    if (out.size() >= download::kMaxEntries)
      return std::unexpected(invalid("archive cache entry limit exceeded"));
    // One look at the entry, relative to the listed directory: the panel lists the
    // cache every few seconds and it may hold many thousand archives.
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno_error(errno));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(invalid(kNotRegular));
    out.push_back({directory_ / name,
                   std::string(digest),
                   static_cast<std::uint64_t>(st.st_size),
                   {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                   partial});
  }
  return out;
}

Status DownloadCache::check_admission(std::uint64_t incoming) const {
  auto limit = quota();
  if (!limit) return std::unexpected(limit.error());
  if (!*limit) return {};
  auto listed = entries();
  if (!listed) return std::unexpected(listed.error());
  std::uint64_t total = 0;
  for (const auto& e : *listed)
    if (!add(total, e.size)) return std::unexpected(invalid(kOverflow));
  if (!add(total, incoming)) return std::unexpected(invalid(kOverflow));
  if (total > **limit)
    return std::unexpected(
        invalid("cache quota exceeded; trim unused archives or increase the quota"));
  return {};
}

namespace {

// Sums of one listing: archives and partial files separately.
Result<download::CacheInfo> summarize(const std::vector<download::CacheEntry>& listed) {
  download::CacheInfo info;
  for (const auto& e : listed) {
    if (!add(e.partial ? info.partial_bytes : info.archive_bytes, e.size))
      return std::unexpected(invalid(kOverflow));
    ++(e.partial ? info.partial_count : info.archive_count);
  }
  return info;
}

}  // namespace

Result<download::CacheInfo> DownloadCache::info_locked() const {
  auto listed = entries();
  if (!listed) return std::unexpected(listed.error());
  auto info = summarize(*listed);
  if (!info) return info;
  auto limit = quota();
  if (!limit) return std::unexpected(limit.error());
  info->maximum_bytes = *limit;
  return info;
}

Result<download::CacheInfo> DownloadCache::info() const {
  auto lease = maintenance_lock(false);
  if (!lease) return std::unexpected(lease.error());
  return info_locked();
}

Result<download::CacheInfo> DownloadCache::trim(std::uint64_t target) const {
  auto exclusive = maintenance_lock(true);
  if (!exclusive) return std::unexpected(exclusive.error());
  auto listed = entries();
  if (!listed) return std::unexpected(listed.error());
  auto sums = summarize(*listed);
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
      if (::unlink(entry.path.c_str()) != 0) return std::unexpected(errno_error(errno));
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
  auto dir = fs::open_directory(directory_);
  if (!dir) return std::unexpected(dir.error());
  const std::string text = bytes ? std::to_string(*bytes) : std::string("unlimited");
  if (auto ok = fs::write_atomic_at(dir->get(), "quota", text, 0666); !ok)
    return std::unexpected(ok.error());
  return info_locked();
}

}  // namespace qel::distribution
