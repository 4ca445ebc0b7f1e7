/*
 * Serves file URLs from the local disk as a stream of byte pieces. fetch turns the URL into a
 * path, opens it, makes sure it is a regular file and hands the descriptor to a stream object.
 * That object reads one piece per call and owns the descriptor until the end of the file, a read
 * error or its own destruction.
 */
#include "qel/distribution/tuf/file_transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qel::distribution::tuf {

namespace {

constexpr std::size_t kPiece = 1 << 20;

std::optional<std::string> file_path(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view encoded = url.substr(scheme.size());
  if (!encoded.starts_with('/') || encoded.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both hex digits must lie inside the text, so a trailing "%4" is refused instead of read
      // past the end.
      if (i + 2 >= encoded.size()) return std::nullopt;
      int hi = hex(encoded[i + 1]), lo = hex(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi << 4 | lo);
      // An encoded "/" or NUL would change which file the path names.
      if (c == '\0' || c == '/') return std::nullopt;
      i += 2;
    }
    path += c;
  }
  return path;
}

class FileStream final : public ByteStream {
 public:
  FileStream(int fd, std::string url) : fd_(fd), url_(std::move(url)) {}
  ~FileStream() override { close_file(); }

  // No value means the end. A read error is delivered once as a piece; the descriptor is then
  // closed, so the next call reports the end.
  std::optional<Piece> next() override {
    if (fd_ < 0) return std::nullopt;
    std::string piece(kPiece, '\0');
    ssize_t n;
    do {
      n = ::read(fd_, piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      close_file();
      return Piece(std::unexpected(TransportError{TransportError::Kind::Other, url_,
                                                  std::generic_category().message(err)}));
    }
    if (n == 0) {
      close_file();
      return std::nullopt;
    }
    // A read may return fewer bytes than asked for, so the buffer is cut to what arrived.
    piece.resize(static_cast<std::size_t>(n));
    return Piece(std::move(piece));
  }

 private:
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
  std::string url_;
};

}  // namespace

std::expected<std::unique_ptr<ByteStream>, TransportError> FileTransport::fetch(
    const std::string& url) {
  auto path = file_path(url);
  if (!path) {
    return std::unexpected(
        TransportError{TransportError::Kind::Other, url, "not a local file URL"});
  }
  int fd;
  do {
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    auto kind = err == ENOENT ? TransportError::Kind::FileNotFound : TransportError::Kind::Other;
    return std::unexpected(TransportError{kind, url, std::generic_category().message(err)});
  }
  struct stat st {};
  // Opening a directory for reading can succeed, so the type is tested here, on the open
  // descriptor, which keeps the file checked and the file read the same.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(TransportError{TransportError::Kind::Other, url, "not a regular file"});
  }
  return std::make_unique<FileStream>(fd, url);
}

}  // namespace qel::distribution::tuf
