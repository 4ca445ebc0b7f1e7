#include "qel/distribution/transport/https.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace qel::distribution::https {

namespace {

using Clock = std::chrono::steady_clock;

// Unread body a stream may hold before its transfer is paused; the client's own
// receive buffer adds one piece. Pieces that arrive together are joined up to
// `kPieceBytes`.
constexpr std::size_t kQueueLimit = 1 << 20;
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr long kReceiveBuffer = 128 * 1024;

// The status codes of the IANA HTTP status code registry with their reason phrases.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string duration_text(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " milliseconds";
}

std::once_flag global_init;
CURLcode global_status = CURLE_OK;

}  // namespace

std::string status_text(long code) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03ld", code);
  return std::string(digits) + " " + std::string(reason_phrase(code));
}

bool valid_https(const url::Url& url) {
  return url.scheme() == "https" && url.host() && url.username().empty() && !url.password() &&
         !url.query() && !url.fragment();
}

std::expected<url::Url, DistributionError> repository_url(std::string_view text) {
  const auto shape = [] { return invalid(repository_url_shape_text); };
  auto parsed = url::Url::parse(text);
  // The URL parser stops at a scheme it does not handle ("ssh:", "mailto:"); such a text
  // is a URL all the same, only not an HTTPS one.
  if (!parsed && parsed.error() == url::UrlError::UnsupportedScheme)
    return std::unexpected(shape());
  if (!parsed) return std::unexpected(invalid(repository_url_invalid_text));
  if (!valid_https(*parsed) || !parsed->path().ends_with('/')) return std::unexpected(shape());
  return std::move(*parsed);
}

class Client;

// One request: its easy handle in a multi handle taken from the client's pool, the
// response head and the body queue. The reader drives it on its own thread (`drive`),
// so the bytes are received, decrypted and handed on by one thread, with no hand-off
// between threads. Only `cancelled` is touched by other threads, and
// `curl_multi_wakeup` is the one call they make on the handles.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<Client> owner) : client(std::move(owner)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Keeps the pool alive while the request holds one of its connections.
  std::shared_ptr<Client> client;
  CURL* easy = nullptr;
  // Held until the transfer ends; `multi_mutex` guards the pointer against a cancel
  // from another thread as the handle goes back to the pool.
  CURLM* multi = nullptr;
  std::mutex multi_mutex;
  bool added = false;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds read_timeout{};
  std::vector<std::pair<std::string, std::string>> building;
  // The read timeout runs from sending the request on.
  bool armed = false;
  Clock::time_point deadline{};

  bool head_ready = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> head;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool paused = false;
  bool done = false;
  bool reported_end = false;
  std::optional<std::string> failure;
  std::atomic<bool> cancelled{false};

  // The values of the final response's header `name` (lower case).
  std::vector<std::string_view> header(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : head)
      if (key == name) values.push_back(value);
    return values;
  }

  // Waits for the head of the final response, or the end of the transfer; returns
  // the failure text when the transfer ended without a head.
  std::optional<std::string> wait_head() {
    drive([&] { return head_ready; });
    if (head_ready) return std::nullopt;
    if (cancelled.load(std::memory_order_acquire)) return "transfer cancelled";
    return failure.value_or("empty response");
  }

  // Safe from any thread while the reader drives the transfer: a wait wakes at once.
  void cancel() {
    if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(multi_mutex);
    if (multi) curl_multi_wakeup(multi);
  }

  // The next piece, the client's error text, or nothing at the end; "transfer
  // cancelled" once cancelled.
  std::optional<std::expected<std::string, std::string>> next() {
    if (reported_end) return std::nullopt;
    if (pieces.empty() && !done) {
      // Time the reader spent elsewhere does not count against the server.
      if (armed) deadline = Clock::now() + read_timeout;
      if (paused) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      drive([&] { return !pieces.empty(); });
    }
    if (cancelled.load(std::memory_order_acquire)) {
      reported_end = true;
      return std::unexpected(std::string("transfer cancelled"));
    }
    if (!pieces.empty()) {
      std::string piece = std::move(pieces.front());
      pieces.pop_front();
      queued -= piece.size();
      return piece;
    }
    reported_end = true;
    if (failure) return std::unexpected(*failure);
    return std::nullopt;
  }

  // Called by libcurl while the reader drives. Pieces that arrive together are joined
  // up to `kPieceBytes`, so that a reader pays its per-piece costs (a write, a
  // progress report) per large piece rather than per TLS record.
  static std::size_t on_body(char* data, std::size_t, std::size_t length, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.cancelled.load(std::memory_order_relaxed)) return 0;
    if (length == 0) return 0;
    if (t.queued >= kQueueLimit) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t.pieces.empty() || t.pieces.back().size() + length > kPieceBytes) {
      t.pieces.emplace_back();
      t.pieces.back().reserve(std::max(kPieceBytes, length));
    }
    t.pieces.back().append(data, length);
    t.queued += length;
    t.deadline = Clock::now() + t.read_timeout;
    return length;
  }

  static std::size_t on_header(char* data, std::size_t, std::size_t length, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view line(data, length);
    // The whole head shares one wait from the request: header lines arriving one by
    // one do not extend it.
    if (t.head_ready) return length;  // trailers are ignored
    if (line.starts_with("HTTP/")) {
      t.building.clear();
      return length;
    }
    line = trim(line);
    if (!line.empty()) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return length;
      std::string name(trim(line.substr(0, colon)));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      t.building.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
      return length;
    }
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code / 100 == 1) return length;  // an interim response; the final one follows
    t.deadline = Clock::now() + t.read_timeout;  // now the wait for the first piece
    t.head_ready = true;
    t.status = code;
    t.head = std::move(t.building);
    return length;
  }

  // The request is about to be sent: from now on the read timeout runs.
  static int on_request(void* self, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(self);
    t.armed = true;
    t.deadline = Clock::now() + t.read_timeout;
    return CURL_PREREQFUNC_OK;
  }

  std::string error_text(CURLcode code) const {
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(code);
  }

 private:
  // Runs the transfer on the calling thread until `ready` holds, it ends, it is
  // cancelled or the read timeout passes.
  template <class Ready>
  void drive(const Ready& ready) {
    while (!done && !ready()) {
      if (cancelled.load(std::memory_order_acquire)) return;
      int running = 0;
      if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        finish(curl_multi_strerror(code));
        return;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURLcode code = message->data.result;
        finish(code == CURLE_OK ? std::nullopt : std::optional<std::string>(error_text(code)));
        return;
      }
      if (done || ready()) return;
      auto now = Clock::now();
      auto wake = now + std::chrono::seconds(1);
      if (armed && !paused) {
        if (now >= deadline) {
          finish("operation timed out: nothing received for " + duration_text(read_timeout));
          return;
        }
        wake = std::min(wake, deadline);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), nullptr);
    }
  }

  // Ends the transfer and hands its handle back to the pool at once, so that the next
  // request can reuse the connection while this stream is still held; a request taken
  // out before its end closes its connection rather than pool it.
  void finish(std::optional<std::string> error);
};

// The HTTP client: the settings of every request and one connection pool that every
// copy of a transport and every open stream share. The pool is a stack of idle multi
// handles, each keeping the connections of the requests it ran, so that a connection
// is only ever used by one thread at a time; the TLS sessions and resolved names are
// shared by all of them. Each request is driven by the thread that reads it.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(Timeouts timeouts) : timeouts_(timeouts) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static std::expected<std::shared_ptr<Client>, std::string> make(Timeouts timeouts) {
    std::call_once(global_init, [] { global_status = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_status != CURLE_OK) return std::unexpected(curl_easy_strerror(global_status));
    auto info = curl_version_info(CURLVERSION_NOW);
    bool https = false;
    for (auto p = info->protocols; p && *p; ++p) https = https || std::strcmp(*p, "https") == 0;
    if (!https) return std::unexpected("the HTTP library was built without HTTPS support");
    auto client = std::make_shared<Client>(timeouts);
    client->system_bundle_ = info->age >= CURLVERSION_NINTH && info->cainfo && *info->cainfo;
    client->share_ = curl_share_init();
    if (!client->share_) return std::unexpected("cannot create the HTTP client");
    CURLSHcode rc = CURLSHE_OK;
    auto set = [&](CURLSHoption option, auto value) {
      if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, option, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Client::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    set(CURLSHOPT_USERDATA, client.get());
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc != CURLSHE_OK) return std::unexpected(curl_share_strerror(rc));
    return client;
  }

  // Closes the pooled connections; no request of this client is left by then, since
  // each holds the client.
  ~Client() {
    for (CURLM* multi : idle_) curl_multi_cleanup(multi);
    if (share_) curl_share_cleanup(share_);
  }

  // A handle back from a finished request, with the connection it may keep open.
  void give_back(CURLM* multi) {
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

  // Starts a GET for `url` with the extra `headers`; the caller then waits for its head.
  std::expected<std::shared_ptr<Transfer>, std::string> start(const std::string& url,
                                                              const std::vector<std::string>& headers) {
    auto t = std::make_shared<Transfer>(shared_from_this());
    t->easy = curl_easy_init();
    t->multi = take();
    if (!t->easy || !t->multi) return std::unexpected("cannot create an HTTP request");
    t->read_timeout = timeouts_.read;
    for (const auto& header : headers) {
      auto list = curl_slist_append(t->headers, header.c_str());
      if (!list) return std::unexpected("cannot create an HTTP request");
      t->headers = list;
    }
    CURL* e = t->easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_AUTOREFERER, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's roots come from the system bundle file; without the hashed
    // directory beside it, the parsed roots are cached across connections instead of
    // being read again for every handshake.
    if (system_bundle_) set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // Bodies are taken exactly as delivered; chunked framing is still undone.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // HTTP/1.1 keeps back-pressure per connection, so a paused stream stalls only itself.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_ERRORBUFFER, t->error_buffer);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, t.get());
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_request);
    set(CURLOPT_PREREQDATA, t.get());
    if (t->headers) set(CURLOPT_HTTPHEADER, t->headers);
    if (rc != CURLE_OK) return std::unexpected(t->error_text(rc));
    if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK)
      return std::unexpected("cannot start the HTTP request");
    t->added = true;
    return t;
  }

 private:
  // The most recently used idle handle (its connection is the likeliest to be open),
  // or a new one.
  CURLM* take() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  static constexpr std::size_t kIdleHandles = 8;
  Timeouts timeouts_;
  bool system_bundle_ = false;  // the library has a built-in CA bundle file
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
  std::mutex idle_mutex_;
  std::vector<CURLM*> idle_;
};

void Transfer::finish(std::optional<std::string> error) {
  done = true;
  if (error && !failure) failure = std::move(error);
  if (added) {
    curl_multi_remove_handle(multi, easy);
    added = false;
  }
  CURLM* released = nullptr;
  {
    std::lock_guard lock(multi_mutex);
    std::swap(released, multi);
  }
  if (released) client->give_back(released);
}

Transfer::~Transfer() {
  if (!done) finish(std::nullopt);
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}

// The reader's side of a transfer's body.
class Body {
 public:
  explicit Body(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;

  // Safe from any thread while another reads.
  void cancel() {
    if (transfer_) transfer_->cancel();
  }

  std::optional<std::expected<std::string, std::string>> next() { return transfer_->next(); }

 private:
  std::shared_ptr<Transfer> transfer_;
};

namespace {

// A request waiting for its response head, as a stream for a cancel switch to
// watch: cancelling it cancels the request. It never has a piece: the body's own
// stream is handed out, and watched by its reader, once the head is in.
class PendingHead final : public tuf::ByteStream {
 public:
  explicit PendingHead(Transfer& transfer) : transfer_(transfer) {}
  std::optional<tuf::Piece> next() override { return std::nullopt; }
  void cancel() override { transfer_.cancel(); }

 private:
  Transfer& transfer_;
};

// `Transfer::wait_head`, stopped at once by a cancel of `cancel`, also one that came
// before the request started.
std::optional<std::string> wait_head(Transfer& transfer, const tuf::CancelToken& cancel) {
  PendingHead pending(transfer);
  const auto watch = cancel.watch(pending);
  return transfer.wait_head();
}

// A body's piece as the stream type gives it: a failure carries the URL and the
// client's text.
std::optional<tuf::Piece> stream_piece(Body& body, const std::string& url) {
  auto piece = body.next();
  if (!piece) return std::nullopt;
  if (!*piece)
    return tuf::Piece(std::unexpect, tuf::TransportError{tuf::TransportError::Kind::Other, url, piece->error()});
  return tuf::Piece(std::move(**piece));
}

class FetchStream final : public tuf::ByteStream {
 public:
  FetchStream(Body body, std::string url) : body_(std::move(body)), url_(std::move(url)) {}
  std::optional<tuf::Piece> next() override { return stream_piece(body_, url_); }
  void cancel() override { body_.cancel(); }

 private:
  Body body_;
  std::string url_;
};

}  // namespace

ResponseStream::ResponseStream(std::unique_ptr<Body> body, std::string url,
                               std::optional<std::uint64_t> declared_length)
    : body_(std::move(body)), url_(std::move(url)), declared_length_(declared_length) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

std::optional<tuf::Piece> ResponseStream::next() {
  if (!body_) return std::nullopt;
  return stream_piece(*body_, url_);
}

void ResponseStream::cancel() {
  if (body_) body_->cancel();
}

}  // namespace qel::distribution::https

namespace qel::distribution {

namespace {

tuf::TransportError transport_error(tuf::TransportError::Kind kind, std::string url,
                                    std::optional<std::string> cause) {
  return {kind, std::move(url), std::move(cause)};
}

}  // namespace

std::expected<HttpsTransport, DistributionError> HttpsTransport::create(url::Url metadata, url::Url targets) {
  return create(std::move(metadata), std::move(targets), https::Timeouts{});
}

std::expected<HttpsTransport, DistributionError> HttpsTransport::create(url::Url metadata, url::Url targets,
                                                                        https::Timeouts timeouts) {
  auto client = https::Client::make(timeouts);
  if (!client) return std::unexpected(DistributionError::trust(client.error()));
  return HttpsTransport(std::move(*client), std::move(metadata), std::move(targets));
}

HttpsTransport::~HttpsTransport() = default;

bool HttpsTransport::permits(const url::Url& url) const {
  if (!https::valid_https(url)) return false;
  auto origin = url.origin();
  if (origin == metadata_.origin() && url.path().starts_with(metadata_.path())) return true;
  if (origin == targets_.origin() && url.path().starts_with(targets_.path())) return true;
  return false;
}

std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> HttpsTransport::fetch(
    const std::string& text) {
  return fetch(text, tuf::CancelToken());
}

std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> HttpsTransport::fetch(
    const std::string& text, const tuf::CancelToken& cancel) {
  using Kind = tuf::TransportError::Kind;
  auto url = url::Url::parse(text);
  if (!url || !permits(*url))
    return std::unexpected(transport_error(Kind::Other, "repository URL outside configured scope", std::nullopt));
  auto transfer = client_->start(url->as_string(), {});
  if (!transfer) return std::unexpected(transport_error(Kind::Other, text, transfer.error()));
  https::Body body(*transfer);
  if (auto failure = https::wait_head(**transfer, cancel))
    return std::unexpected(transport_error(Kind::Other, text, std::move(*failure)));
  long status = (*transfer)->status;
  if (status == 200) return std::make_unique<https::FetchStream>(std::move(body), text);
  if (status == 404) return std::unexpected(transport_error(Kind::FileNotFound, text, std::nullopt));
  return std::unexpected(
      transport_error(Kind::Other, text, "unexpected HTTP status " + https::status_text(status)));
}

std::expected<std::optional<https::ResponseStream>, DistributionError> HttpsTransport::archive_suffix(
    const url::Url& url, std::uint64_t start, std::uint64_t end, const tuf::CancelToken& cancel) const {
  if (!permits(url)) return std::unexpected(invalid("archive URL outside configured repository"));
  auto transfer = client_->start(url.as_string(), {"Range: bytes=" + std::to_string(start) + "-",
                                                   "Accept-Encoding: identity"});
  if (!transfer) return std::unexpected(DistributionError::trust(transfer.error()));
  auto& t = **transfer;
  auto body = std::make_unique<https::Body>(*transfer);
  if (auto failure = https::wait_head(t, cancel))
    return std::unexpected(DistributionError::trust(std::move(*failure)));
  if (t.status == 200 || t.status == 416) return std::nullopt;
  if (t.status != 206)
    return std::unexpected(DistributionError::trust("HTTP archive range request returned " +
                                                    https::status_text(t.status)));

  auto mismatch = [] { return std::unexpected(invalid("archive response does not match the signed byte range")); };
  auto ranges = t.header("content-range");
  std::string expected = "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + std::to_string(end);
  if (ranges.size() != 1 || ranges.front() != expected) return mismatch();
  if (!t.header("content-encoding").empty()) return mismatch();
  std::optional<std::uint64_t> declared;
  for (auto value : t.header("content-length")) {
    std::uint64_t length = 0;
    auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || ec != std::errc() || rest != value.data() + value.size() || length != end - start)
      return mismatch();
    declared = length;
  }
  return std::optional<https::ResponseStream>(https::ResponseStream(std::move(body), url.as_string(), declared));
}

std::unique_ptr<tuf::Transport> HttpsTransport::clone() const { return std::make_unique<HttpsTransport>(*this); }

std::string HttpsTransport::debug() const {
  return "HttpsTransport { client: Client, metadata: \"" + metadata_.as_string() + "\", targets: \"" +
         targets_.as_string() + "\" }";
}

}  // namespace qel::distribution
