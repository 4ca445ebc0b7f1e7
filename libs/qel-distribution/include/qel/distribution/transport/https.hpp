// The HTTPS transport: the only way the system talks to a remote repository.
//
// A transport is confined to a repository's metadata and targets bases; any other
// URL is refused before a request is made. The HTTP client behind it speaks HTTPS
// only, follows no redirect, sends no Referer and only the default header
// `accept: */*` (plus exactly `range` and `accept-encoding: identity` on a ranged
// continuation), decodes no content, trusts the system's root certificates and
// honours the environment's proxy variables. It speaks HTTP/1.1 (TLS 1.2 or
// later), so that pausing one stream holds back only its own connection.
// Timeouts: 15 s to connect (TCP and TLS), then 30 s from sending the request to
// the response head, then 30 s for each wait on the next body piece, not counting
// time in which the reader is busy elsewhere; there is no total timeout.
//
// Copies share one client (its connection pool, TLS sessions and resolved names);
// the last copy to go, and the last stream, close the connections. Any number of
// fetches may run at once from any threads. A request runs on the thread that
// reads it: `fetch` and `archive_suffix` block the calling thread until the
// response head has arrived, or until the cancel switch they were given is
// cancelled, which stops the request at once wherever it stands (connecting, in
// the handshake, waiting for the head); each pull of a body receives on the
// reader's thread, so no byte changes threads on its way. The client holds at most a
// bounded amount of unread body per stream (the transfer is paused while the
// reader lags), so a slow reader never makes it buffer a file; pieces that arrive
// together are joined into pieces of up to 256 KiB. A stream keeps the client alive
// and may be moved to and read from any thread, one at a time; dropping it, or its
// `cancel` from any thread, cancels its transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/distribution/error.hpp"
#include "qel/distribution/transport/tuf/transport.hpp"
#include "qel/distribution/transport/url.hpp"

namespace qel::distribution {
class HttpsTransport;
}

namespace qel::distribution::https {

// True exactly for an "https" URL with a host, no user name, no password, and no
// query or fragment (not even empty ones).
bool valid_https(const url::Url& url);

// The two refusals of `repository_url`, which the page also says beside its field.
inline constexpr std::string_view repository_url_invalid_text = "invalid HTTPS repository URL";
inline constexpr std::string_view repository_url_shape_text =
    "repository URL must be HTTPS with a trailing slash and no credentials, query, or fragment";

// Parses and checks a repository base URL: `Invalid` "invalid HTTPS repository URL"
// when the text is no URL; `Invalid` "repository URL must be HTTPS with a trailing
// slash and no credentials, query, or fragment" when it fails `valid_https` or its
// path does not end in "/".
std::expected<url::Url, DistributionError> repository_url(std::string_view text);

// "{code} {reason}" with the standard reason phrase, never the server's; a code
// without one is followed by "<unknown status code>".
std::string status_text(long code);

// Timeouts of the client. The defaults are the product's; tests and benchmarks
// may shorten them.
struct Timeouts {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds read{30'000};
};

class Client;
class Body;

// The open body of an accepted ranged continuation. Pieces arrive as the server
// sends them; a failure while reading carries the URL and the HTTP client's text as
// its cause; after the end or a failure, nothing more. Dropping the response cancels
// the transfer, and so does `cancel` from any thread.
class ResponseStream final : public tuf::ByteStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream() override;

  std::optional<tuf::Piece> next() override;
  void cancel() override;
  // The body length the response declared, if any.
  std::optional<std::uint64_t> declared_length() const { return declared_length_; }

 private:
  friend class qel::distribution::HttpsTransport;
  ResponseStream(std::unique_ptr<Body> body, std::string url,
                 std::optional<std::uint64_t> declared_length);
  std::unique_ptr<Body> body_;
  std::string url_;
  std::optional<std::uint64_t> declared_length_;
};

}  // namespace qel::distribution::https

namespace qel::distribution {

class HttpsTransport final : public tuf::Transport {
 public:
  // Builds the client; fails with `Trust` carrying the client's error text. The
  // two bases are stored as given (callers derive them from an accepted base).
  static std::expected<HttpsTransport, DistributionError> create(url::Url metadata, url::Url targets);
  // The same with other timeouts, for tests and benchmarks only.
  static std::expected<HttpsTransport, DistributionError> create(url::Url metadata, url::Url targets,
                                                                 https::Timeouts timeouts);

  HttpsTransport(const HttpsTransport&) = default;
  HttpsTransport(HttpsTransport&&) = default;
  HttpsTransport& operator=(const HttpsTransport&) = default;
  HttpsTransport& operator=(HttpsTransport&&) = default;
  ~HttpsTransport() override;

  // Whether `url` is an HTTPS URL within the metadata base or the targets base
  // (same origin, serialized path beginning with the base's path).
  bool permits(const url::Url& url) const;

  // A plain GET. 200 gives the body stream; 404 the file-not-found kind with the
  // URL; any other status the other kind with the cause "unexpected HTTP status
  // {status}"; a request failure the other kind with the client's error as cause;
  // a URL outside the bases the other kind with the URL text "repository URL
  // outside configured scope" and no cause, without any request.
  std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> fetch(
      const std::string& url) override;
  // The same, given up at once when `cancel` is cancelled before the head has come:
  // the other kind with the cause "transfer cancelled".
  std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> fetch(
      const std::string& url, const tuf::CancelToken& cancel) override;

  // A GET for the bytes from `start` to the end of the archive, whose signed size
  // is `end` (callers pass 0 < start < end). No response when the server answers
  // 200 or 416; the open response when it answers 206 with exactly the content
  // range "bytes {start}-{end-1}/{end}", no content-encoding and no or exactly
  // end - start declared bytes. Failures: `Invalid` "archive URL outside configured
  // repository" (no request made), `Invalid` "archive response does not match the
  // signed byte range", `Trust` "HTTP archive range request returned {status}",
  // `Trust` with the client's text when the request fails, `Trust` "transfer
  // cancelled" when `cancel` is cancelled before the head has come.
  std::expected<std::optional<https::ResponseStream>, DistributionError> archive_suffix(
      const url::Url& url, std::uint64_t start, std::uint64_t end,
      const tuf::CancelToken& cancel = tuf::CancelToken()) const;

  std::unique_ptr<tuf::Transport> clone() const override;

  const url::Url& metadata() const { return metadata_; }
  const url::Url& targets() const { return targets_; }

  // "HttpsTransport { client: Client, metadata: \"…\", targets: \"…\" }".
  std::string debug() const;

 private:
  HttpsTransport(std::shared_ptr<https::Client> client, url::Url metadata, url::Url targets)
      : client_(std::move(client)), metadata_(std::move(metadata)), targets_(std::move(targets)) {}

  std::shared_ptr<https::Client> client_;
  url::Url metadata_;
  url::Url targets_;
};

}  // namespace qel::distribution
