// The one pluggable operation through which the update-framework client reads a
// repository: fetch a URL and pull the file's bytes piece by piece.
//
// A transport is shared by copies (`clone`); fetches may run concurrently on one
// transport. A stream is read by one thread at a time; it delivers the body in the
// pieces in which it arrives, so a slow reader never makes the transport hold more
// than a bounded amount of the body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <expected>

namespace qel::distribution::tuf {

struct TransportError {
  enum class Kind { FileNotFound, Other };
  Kind kind = Kind::Other;
  std::string url;                   // the URL asked for, or a text in its place
  std::optional<std::string> cause;  // the underlying failure's text, if any

  // "{url}: {cause}" or "{url}", prefixed with "file not found: " for that kind.
  std::string display() const;
};

// One pull from a stream: a piece of the body (never empty), or a failure.
// End of the body is signalled by an empty optional from `ByteStream::next`.
using Piece = std::expected<std::string, TransportError>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next piece, a failure, or nothing at the end of the body. After a failure
  // or the end, further calls return nothing.
  virtual std::optional<Piece> next() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts reading `url`. A missing file is `Kind::FileNotFound`; every other
  // failure before the body is `Kind::Other`.
  virtual std::expected<std::unique_ptr<ByteStream>, TransportError> fetch(
      const std::string& url) = 0;
  // A copy sharing whatever the original shares (connections, flags).
  virtual std::unique_ptr<Transport> clone() const = 0;
};

}  // namespace qel::distribution::tuf
