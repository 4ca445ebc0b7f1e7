// The one pluggable operation through which the update-framework client reads a
// repository: fetch a URL and pull the file's bytes piece by piece.
//
// A transport is shared by copies (`clone`); fetches may run concurrently on one
// transport. A stream is read by one thread at a time; it delivers the body in the
// pieces in which it arrives, so a slow reader never makes the transport hold more
// than a bounded amount of the body. Any thread may cancel a stream, at once.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qel::distribution::tuf {

struct TransportError {
  enum class Kind { FileNotFound, Other };
  Kind kind = Kind::Other;
  std::string url;                   // the URL asked for, or a text in its place
  std::optional<std::string> cause;  // the underlying failure's text, if any
  // The bytes arrived but failed a check of their reader (a signed length or hash),
  // as opposed to a failure to fetch them.
  bool unverified = false;

  // "{url}: {cause}" or "{url}", prefixed with "file not found: " for that kind.
  std::string display() const;
};

// One pull from a stream: a piece of the body (never empty), or a failure.
// End of the body is signalled by an empty optional from `ByteStream::next`.
using Piece = std::expected<std::string, TransportError>;

// The body of a target read from a local file or over HTTPS, from its start or from
// an offset.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next piece, a failure, or nothing at the end of the body. After a failure
  // or the end, further calls return nothing.
  virtual std::optional<Piece> next() = 0;
  // Stops the stream; safe from any thread while another reads it. A `next` waiting
  // for a piece returns at once, and every later one returns the failure "transfer
  // cancelled" (pieces already delivered stay delivered).
  virtual void cancel() = 0;
};

// The whole body of `stream` when it is at most `limit` bytes. Reading stops as soon as
// the bytes would pass the limit (the error is then empty); a failing piece is its
// error.
std::expected<std::string, std::optional<TransportError>> read_body(ByteStream& stream,
                                                                    std::uint64_t limit);

// A cancellation switch shared between the thread that runs a transfer and any thread
// that may stop it; copies share the switch. Cancelling cancels every stream that is
// being watched at that moment, so a reader blocked on the network wakes at once.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;
  // Sleeps for `duration` unless cancelled first; true when cancelled.
  bool sleep_for(std::chrono::milliseconds duration) const;

  // Keeps `stream` watched until dropped: a cancel of the token meanwhile cancels the
  // stream, at once when the token is already cancelled. The stream must outlive it.
  class Watch {
   public:
    Watch(Watch&&) = delete;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class CancelToken;
    struct State;
    Watch(std::shared_ptr<State> state, ByteStream* stream);
    std::shared_ptr<State> state_;
    ByteStream* stream_;
  };
  [[nodiscard]] Watch watch(ByteStream& stream) const;

 private:
  std::shared_ptr<Watch::State> state_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts reading `url`. A missing file is `Kind::FileNotFound`; every other
  // failure before the body is `Kind::Other`.
  virtual std::expected<std::unique_ptr<ByteStream>, TransportError> fetch(
      const std::string& url) = 0;
  // The same, given up as soon as `cancel` is cancelled while the request waits (to
  // connect, for the response head): the other kind, with the cause "transfer
  // cancelled". The stream is not watched once returned; its reader watches it. A
  // transport that never waits on a peer before the body keeps this default, which
  // only refuses to start once cancelled.
  virtual std::expected<std::unique_ptr<ByteStream>, TransportError> fetch(
      const std::string& url, const CancelToken& cancel);
  // A copy sharing whatever the original shares (connections, flags).
  virtual std::unique_ptr<Transport> clone() const = 0;
};

}  // namespace qel::distribution::tuf
