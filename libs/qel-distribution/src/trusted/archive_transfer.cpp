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
#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

#include <cerrno>
#include <vector>

#include "provider.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/transport/tuf/file_transport.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution {

namespace {

// Local copies read through pieces of this size.
constexpr std::size_t kBufferBytes = 131'072;


std::expected<void, DistributionError> sync(int fd) {
  return base::fs::sync_file(fd);
}

// Whether `length` more bytes after `count` stay within `size`.
bool fits(std::uint64_t count, std::uint64_t length, std::uint64_t size) {
  return length <= UINT64_MAX - count && count + length <= size;
}

void report(const trusted::TransferProgress& progress, std::uint64_t received,
            std::uint64_t total) {
  if (progress) progress(received, total);
}

// Copies the stream's pieces into `fd` from `position` on, never past the signed size,
// hashing them into `hash` when given; returns the position reached. A cancel of
// `cancel` stops the stream at once, even while it waits for a piece. `failure` maps a
// failing piece to the transfer's own error.
template <class Failure>
Result<std::uint64_t> copy_stream(tuf::ByteStream& stream, int fd, std::uint64_t position,
                                  const model::Target& target,
                                  const trusted::TransferProgress& progress,
                                  const tuf::CancelToken& cancel, base::Sha256* hash,
                                  const Failure& failure) {
  const auto watch = cancel.watch(stream);
  while (auto piece = stream.next()) {
    if (cancel.cancelled()) return std::unexpected(trusted::cancelled_transfer());
    if (!*piece) return std::unexpected(failure(piece->error()));
    const std::string& bytes = **piece;
    if (!fits(position, bytes.size(), target.size))
      return std::unexpected(DistributionError::integrity(target.path));
    QEL_TRY(base::fs::write_all(fd, bytes));
    position += bytes.size();
    if (hash) hash->update(bytes);
    report(progress, position, target.size);
  }
  if (cancel.cancelled()) return std::unexpected(trusted::cancelled_transfer());
  return position;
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
    // Appended apart: `"/" + std::string` makes g++ 12 report a false overlap in the
    // insertion at the front (-Wrestrict).
    path += '/';
    path += tuf::encode_path(directory.substr(at, end - at));
    at = end + 1;
  }
  path += '/';
  path += tuf::encode_path(file);
  return base->with_path(path);
}

std::expected<bool, DistributionError> append_https(
    const TrustedProvider& provider, const model::Target& target, const url::Url& url, int fd,
    std::uint64_t offset, const trusted::TransferProgress& progress, const tuf::CancelToken& cancel) {
  auto response = provider.https()->archive_suffix(url, offset, target.size, cancel);
  if (!response && cancel.cancelled()) return std::unexpected(trusted::cancelled_transfer());
  if (!response) return std::unexpected(response.error());
  if (!*response) return false;
  // A failing piece is worth a retry: `Trust` with the client's own text.
  auto reached = copy_stream(**response, fd, offset, target, progress, cancel, nullptr,
                             [](const tuf::TransportError& e) {
                               return DistributionError::trust(e.cause.value_or(e.url));
                             });
  if (!reached) return std::unexpected(reached.error());
  if (*reached != target.size)
    return std::unexpected(DistributionError::trust("incomplete archive range response"));
  QEL_TRY(sync(fd));
  return true;
}

std::expected<bool, DistributionError> append_local(
    const model::Target& target, const url::Url& url, int fd, std::uint64_t offset,
    const trusted::TransferProgress& progress, const tuf::CancelToken& cancel) {
  auto path = url.to_file_path();
  if (!path) return std::unexpected(invalid("invalid local archive path"));
  auto opened = base::fs::open_file(*path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened).error());
  base::fs::Fd source = std::move(*opened);
  auto st = base::fs::status(source.get());
  if (!st) return std::unexpected(st.error());
  if (static_cast<std::uint64_t>(st->st_size) != target.size)
    return std::unexpected(DistributionError::integrity(target.path));
  if (auto sought = base::fs::seek(source.get(), offset); !sought) return std::unexpected(sought.error());
  const auto stream = tuf::file_stream(std::move(source), url.as_string(), kBufferBytes);
  auto reached = copy_stream(*stream, fd, offset, target, progress, cancel, nullptr,
                             [](const tuf::TransportError& e) {
                               return DistributionError::io(std::make_error_code(std::errc::io_error),
                                                            e.cause.value_or(e.url));
                             });
  if (!reached) return std::unexpected(reached.error());
  if (*reached != target.size)
    return std::unexpected(DistributionError::trust("incomplete local archive range"));
  QEL_TRY(sync(fd));
  return true;
}

}  // namespace

base::IoError trusted::cancelled_transfer() {
  return base::IoError(std::make_error_code(std::errc::operation_canceled), "Download cancelled");
}

std::expected<void, DistributionError> TrustedProvider::stream_archive(
    const model::Target& target, int fd, const trusted::TransferProgress& progress,
    const tuf::CancelToken& cancel) const {
  QEL_TRY(require_signed_target(target));
  auto name = tuf::Repository::target_name(target.path);
  if (!name) return std::unexpected(trusted::trust_error(name.error()));
  // One SHA-256 of the bytes as they are written serves the client's signed-hash
  // check and this transfer's own.
  base::Sha256 hash;
  auto stream = state_->repository.read_target(*name, &hash, &cancel);
  if (!stream && cancel.cancelled()) return std::unexpected(trusted::cancelled_transfer());
  if (!stream) {
    if (stream.error().kind == tuf::Error::Kind::UnknownTarget)
      return std::unexpected(invalid("signed archive not available"));
    return std::unexpected(trusted::trust_error(stream.error()));
  }
  report(progress, 0, target.size);
  auto count = copy_stream(**stream, fd, 0, target, progress, cancel, &hash,
                           [](const tuf::TransportError& e) { return trusted::trust_error(e); });
  if (!count) return std::unexpected(count.error());
  if (*count != target.size || hash.hex() != target.sha256)
    return std::unexpected(DistributionError::integrity(target.path));
  return sync(fd);
}

std::expected<bool, DistributionError> TrustedProvider::append_archive(
    const model::Target& target, int fd, std::uint64_t offset,
    const trusted::TransferProgress& progress, const tuf::CancelToken& cancel) const {
  QEL_TRY(require_signed_target(target));
  if (offset == 0 || offset >= target.size)
    return std::unexpected(invalid("invalid archive resume offset"));
  auto url = archive_url(*this, target);
  if (!url) return std::unexpected(url.error());
  report(progress, offset, target.size);
  if (https()) return append_https(*this, target, *url, fd, offset, progress, cancel);
  return append_local(target, *url, fd, offset, progress, cancel);
}

}  // namespace qel::distribution
