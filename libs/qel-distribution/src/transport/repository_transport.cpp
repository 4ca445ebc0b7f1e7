/*
 * Passes fetches to a wrapped transport, moving a digest prefix on the way. Once the shared
 * consistent flag is set, a URL under the targets base is parsed, rewritten by target_url and
 * serialized again; other URLs go through as given. The flag is read at each fetch, so setting it
 * affects later fetches, including those of clones.
 */
#include "qel/distribution/transport/repository_transport.hpp"

#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/transport/https.hpp"

namespace qel::distribution::repository_transport {

// With base "/targets/", the path "/targets/<64 hex>.a/b.txt" becomes "/targets/a/<64 hex>.b.txt".
// The directory is joined straight onto the base, so the slash between them has to come from the
// base. A URL that fails a check comes back unchanged.
url::Url target_url(const url::Url& url, const url::Url& targets) {
  if (url.scheme() != targets.scheme()) return url;
  if (url.host() != targets.host()) return url;
  if (url.port_or_default() != targets.port_or_default()) return url;
  auto path = url.path();
  auto base = targets.path();
  if (!path.starts_with(base)) return url;
  auto rest = path.substr(base.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return url;
  auto head = rest.substr(0, dot);
  auto tail = rest.substr(dot + 1);
  if (!validation::hex(head, 64)) return url;
  auto slash = tail.rfind('/');
  // Without a directory the digest already stands before the file name, so there is nothing to
  // move.
  if (slash == std::string_view::npos) return url;
  std::string rewritten(base);
  rewritten += tail.substr(0, slash);
  rewritten += '/';
  rewritten += head;
  rewritten += '.';
  rewritten += tail.substr(slash + 1);
  return url.with_path(rewritten);
}

}  // namespace qel::distribution::repository_transport

namespace qel::distribution {

RepositoryTransport::RepositoryTransport(std::unique_ptr<tuf::Transport> transport, url::Url targets)
    : transport_(std::move(transport)),
      targets_(std::move(targets)),
      consistent_(std::make_shared<std::atomic<bool>>(false)) {}

// The inner transport is cloned but the flag is shared, so a copy made before the flag is set
// still sees the change.
RepositoryTransport::RepositoryTransport(const RepositoryTransport& other)
    : transport_(other.transport_->clone()), targets_(other.targets_), consistent_(other.consistent_) {}

namespace {

// Where the repository stores what the client asks for at `text`.
std::string stored_url(const std::string& text, bool consistent, const url::Url& targets) {
  if (!consistent) return text;
  auto parsed = url::Url::parse(text);
  if (!parsed) return text;
  auto rewritten = repository_transport::target_url(*parsed, targets);
  // Returning the caller's own text keeps an untouched URL from being normalised by the parser.
  if (rewritten == *parsed) return text;
  return rewritten.as_string();
}

}  // namespace

std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> RepositoryTransport::fetch(
    const std::string& text) {
  return transport_->fetch(stored_url(text, consistent_->load(), targets_));
}

std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> RepositoryTransport::fetch(
    const std::string& text, const tuf::CancelToken& cancel) {
  return transport_->fetch(stored_url(text, consistent_->load(), targets_), cancel);
}

std::unique_ptr<tuf::Transport> RepositoryTransport::clone() const {
  return std::make_unique<RepositoryTransport>(*this);
}

std::string RepositoryTransport::debug() const {
  std::string inner;
  if (const auto* https = dynamic_cast<const HttpsTransport*>(transport_.get())) {
    inner = https->debug();
  } else if (const auto* repository = dynamic_cast<const RepositoryTransport*>(transport_.get())) {
    inner = repository->debug();
  } else {
    inner = "Transport";
  }
  return "RepositoryTransport { transport: " + inner + ", targets: \"" + targets_.as_string() +
         "\", consistent: " + (consistent() ? "true" : "false") + " }";
}

}  // namespace qel::distribution
