// Archive transfers from a trusted repository: a whole archive through the
// update-framework client, or the rest of one from an offset over a ranged HTTPS
// request or from the archive's file in a local repository.
//
// The failure kinds are the fetch's retry contract: `Trust` is retried after a pause,
// `Integrity` restarts from zero, everything else ends the fetch. Nothing here removes
// or truncates the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "provider.hpp"
#include "qel/distribution/base/digest.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution {

namespace {

// Local copies and the fetch's verification read through buffers of this size.
constexpr std::size_t kBufferBytes = 131'072;

DistributionError errno_error(int code) {
  return fs::io_error(code);
}

std::expected<void, DistributionError> sync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno_error(errno));
  return {};
}

// Whether `length` more bytes after `count` stay within `size`.
bool fits(std::uint64_t count, std::uint64_t length, std::uint64_t size) {
  return length <= UINT64_MAX - count && count + length <= size;
}

bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void report(const trusted::TransferProgress& progress, std::uint64_t received,
            std::uint64_t total) {
  if (progress) progress(received, total);
}

bool stop(const trusted::TransferCancelled& cancelled) {
  return cancelled && cancelled();
}

// The archive's URL under the targets base; under consistent snapshots its file name
// is prefixed with its SHA-256 and a dot.
std::expected<url::Url, DistributionError> archive_url(const TrustedProvider& provider,
                                                       const model::Target& target) {
  auto base = url::Url::parse(provider.targets());
  if (!base || !base->path().starts_with("/"))
    return std::unexpected(invalid("invalid archive target URL"));
  const std::string_view full = target.path;
  const auto slash = full.rfind('/');
  const std::string_view directory =
      slash == std::string_view::npos ? std::string_view() : full.substr(0, slash);
  std::string file(slash == std::string_view::npos ? full : full.substr(slash + 1));
  if (provider.consistent_snapshot()) file = target.sha256 + "." + file;
  std::string path(base->path());
  if (path.ends_with('/')) path.pop_back();
  for (std::size_t at = 0; !directory.empty() && at <= directory.size();) {
    const auto end = std::min(directory.find('/', at), directory.size());
    path += "/" + tuf::encode_path(directory.substr(at, end - at));
    at = end + 1;
  }
  path += "/" + tuf::encode_path(file);
  return base->with_path(path);
}

std::expected<bool, DistributionError> append_https(const TrustedProvider& provider,
                                                    const model::Target& target,
                                                    const url::Url& url, int fd,
                                                    std::uint64_t offset,
                                                    const trusted::TransferProgress& progress,
                                                    const trusted::TransferCancelled& cancelled) {
  auto response = provider.https()->archive_suffix(url, offset, target.size);
  if (!response) return std::unexpected(response.error());
  if (!*response) return false;
  std::uint64_t position = offset;
  while (auto piece = (*response)->next()) {
    if (stop(cancelled)) return std::unexpected(trusted::cancelled_transfer());
    if (!*piece) return std::unexpected(piece->error());
    const std::string& bytes = **piece;
    if (!fits(position, bytes.size(), target.size))
      return std::unexpected(DistributionError::integrity(target.path));
    if (!write_all(fd, bytes.data(), bytes.size())) return std::unexpected(errno_error(errno));
    position += bytes.size();
    report(progress, position, target.size);
  }
  if (stop(cancelled)) return std::unexpected(trusted::cancelled_transfer());
  if (position != target.size)
    return std::unexpected(DistributionError::trust("incomplete archive range response"));
  QEL_TRY(sync(fd));
  return true;
}

std::expected<bool, DistributionError> append_local(const model::Target& target,
                                                    const url::Url& url, int fd,
                                                    std::uint64_t offset,
                                                    const trusted::TransferProgress& progress,
                                                    const trusted::TransferCancelled& cancelled) {
  auto path = url.to_file_path();
  if (!path) return std::unexpected(invalid("invalid local archive path"));
  int raw = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(errno_error(errno));
  fs::Fd source(raw);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (static_cast<std::uint64_t>(st.st_size) != target.size)
    return std::unexpected(DistributionError::integrity(target.path));
  if (::lseek(source.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(errno_error(errno));
  std::vector<char> buffer(kBufferBytes);
  std::uint64_t remaining = target.size - offset;
  while (remaining > 0) {
    if (stop(cancelled)) return std::unexpected(trusted::cancelled_transfer());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    ssize_t n = ::read(source.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) return std::unexpected(DistributionError::trust("incomplete local archive range"));
    if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n)))
      return std::unexpected(errno_error(errno));
    remaining -= static_cast<std::uint64_t>(n);
    report(progress, target.size - remaining, target.size);
  }
  QEL_TRY(sync(fd));
  return true;
}

}  // namespace

DistributionError trusted::cancelled_transfer() {
  return DistributionError::io(std::make_error_code(std::errc::operation_canceled),
                               "Download cancelled");
}

std::expected<void, DistributionError> TrustedProvider::stream_archive(
    const model::Target& target, int fd, const trusted::TransferProgress& progress,
    const trusted::TransferCancelled& cancelled) const {
  QEL_TRY(require_signed_target(target));
  auto name = tuf::Repository::target_name(target.path);
  if (!name) return std::unexpected(trusted::trust_error(name.error()));
  auto stream = state_->repository.read_target(*name);
  if (!stream) {
    if (stream.error().kind == tuf::Error::Kind::UnknownTarget)
      return std::unexpected(invalid("signed archive not available"));
    return std::unexpected(trusted::trust_error(stream.error()));
  }
  Sha256 hash;
  std::uint64_t count = 0;
  report(progress, 0, target.size);
  while (auto piece = (*stream)->next()) {
    if (stop(cancelled)) return std::unexpected(trusted::cancelled_transfer());
    if (!*piece) return std::unexpected(trusted::trust_error(piece->error()));
    const std::string& bytes = **piece;
    if (!fits(count, bytes.size(), target.size))
      return std::unexpected(DistributionError::integrity(target.path));
    if (!write_all(fd, bytes.data(), bytes.size())) return std::unexpected(errno_error(errno));
    count += bytes.size();
    hash.update(bytes);
    report(progress, count, target.size);
  }
  if (stop(cancelled)) return std::unexpected(trusted::cancelled_transfer());
  if (count != target.size || hash.hex() != target.sha256)
    return std::unexpected(DistributionError::integrity(target.path));
  return sync(fd);
}

std::expected<bool, DistributionError> TrustedProvider::append_archive(
    const model::Target& target, int fd, std::uint64_t offset,
    const trusted::TransferProgress& progress, const trusted::TransferCancelled& cancelled) const {
  QEL_TRY(require_signed_target(target));
  if (offset == 0 || offset >= target.size)
    return std::unexpected(invalid("invalid archive resume offset"));
  auto url = archive_url(*this, target);
  if (!url) return std::unexpected(url.error());
  report(progress, offset, target.size);
  if (https()) return append_https(*this, target, *url, fd, offset, progress, cancelled);
  return append_local(target, *url, fd, offset, progress, cancelled);
}

}  // namespace qel::distribution
