#include "qel/distribution/transport/tuf/file_transport.hpp"
#include "qel/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "qel/distribution/transport/url.hpp"

namespace qel::distribution::tuf {

namespace {

constexpr std::size_t kPiece = 1 << 20;

// The local path of a "file:" URL with an empty host and no query or fragment.
std::optional<std::string> file_path(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed || parsed->query() || parsed->fragment()) return std::nullopt;
  return parsed->to_file_path();
}

class FileStream final : public ByteStream {
 public:
  FileStream(base::fs::Fd fd, std::string url, std::size_t piece_bytes)
      : fd_(std::move(fd)), url_(std::move(url)), piece_bytes_(piece_bytes) {}

  // A local read never waits long: the switch is looked at before each piece.
  void cancel() override { cancelled_.store(true, std::memory_order_release); }

  std::optional<Piece> next() override {
    if (!fd_) return std::nullopt;
    if (cancelled_.load(std::memory_order_acquire)) {
      fd_.reset();
      return Piece(std::unexpected(TransportError{TransportError::Kind::Other, url_, "transfer cancelled"}));
    }
    // Filled by the read alone: zeroing a piece first would touch every byte twice.
    std::string piece;
    base::Result<std::size_t> n = 0;
    piece.resize_and_overwrite(piece_bytes_, [&](char* data, std::size_t size) {
      n = base::fs::read_some(fd_.get(), data, size);
      return n ? *n : 0;
    });
    if (!n) {
      fd_.reset();
      return Piece(std::unexpected(
          TransportError{TransportError::Kind::Other, url_, n.error().message()}));
    }
    if (*n == 0) {
      fd_.reset();
      return std::nullopt;
    }
    return Piece(std::move(piece));
  }

 private:
  base::fs::Fd fd_;
  std::string url_;
  std::size_t piece_bytes_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::unique_ptr<ByteStream> file_stream(base::fs::Fd file, std::string url,
                                        std::size_t piece_bytes) {
  return std::make_unique<FileStream>(std::move(file), std::move(url), piece_bytes);
}

std::expected<std::unique_ptr<ByteStream>, TransportError> FileTransport::fetch(
    const std::string& url) {
  auto path = file_path(url);
  if (!path) {
    return std::unexpected(
        TransportError{TransportError::Kind::Other, url, "not a local file URL"});
  }
  // Non-blocking, so a FIFO or device in the repository cannot hang the open; the
  // regular-file check below refuses it.
  auto file = base::fs::open_file(*path, O_RDONLY | O_NONBLOCK);
  if (!file) {
    const bool missing = file.error().io_code() == std::errc::no_such_file_or_directory;
    auto kind = missing ? TransportError::Kind::FileNotFound : TransportError::Kind::Other;
    return std::unexpected(TransportError{kind, url, file.error().message()});
  }
  auto status = base::fs::status(file->get());
  if (!status || !S_ISREG(status->st_mode)) {
    return std::unexpected(TransportError{TransportError::Kind::Other, url, "not a regular file"});
  }
  return std::make_unique<FileStream>(std::move(*file), url, kPiece);
}

}  // namespace qel::distribution::tuf
