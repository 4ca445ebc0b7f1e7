/*
 * Reads streams into memory under a size limit and carries cancellation from a token to running
 * transfers. The token and its watches share one state, so a watch can outlive the token. A stream
 * must stay alive until its watch is destroyed.
 */
#include "qel/distribution/transport/tuf/transport.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qel::distribution::tuf {

std::string TransportError::display() const {
  std::string text = kind == Kind::FileNotFound ? "file not found: " + url : url;
  if (cause) text += ": " + *cause;
  return text;
}

// The error holds a TransportError when the stream failed, and nullopt when the body exceeds the
// limit.
std::expected<std::string, std::optional<TransportError>> read_body(ByteStream& stream,
                                                                    std::uint64_t limit) {
  std::string bytes;
  while (auto piece = stream.next()) {
    if (!*piece) return std::unexpected(std::move(piece->error()));
    // The bytes held never exceed the limit, so the subtraction cannot wrap: with limit 10 and 8
    // held, a piece of 3 is refused and one of 2 fits.
    if ((*piece)->size() > limit - bytes.size()) return std::unexpected(std::nullopt);
    bytes += **piece;
  }
  return bytes;
}

// The switch, the sleepers' wake-up and the streams watched now. Streams are
// cancelled under the mutex, so a watch being dropped waits for that to finish and a
// stream is never cancelled after its watch is gone.
struct CancelToken::Watch::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> cancelled{false};
  std::vector<ByteStream*> streams;
};

std::expected<std::unique_ptr<ByteStream>, TransportError> Transport::fetch(const std::string& url,
                                                                         const CancelToken& cancel) {
  if (cancel.cancelled())
    return std::unexpected(TransportError{TransportError::Kind::Other, url, "transfer cancelled"});
  return fetch(url);
}

CancelToken::CancelToken() : state_(std::make_shared<Watch::State>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  // The mutex is held here, so a stream's cancel() must not call back into cancel() or
  // sleep_for().
  for (ByteStream* stream : state_->streams) stream->cancel();
  state_->changed.notify_all();
}

bool CancelToken::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

// Returns true as soon as the token is cancelled, false when the full duration passes.
bool CancelToken::sleep_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, duration, [&] { return cancelled(); });
}

CancelToken::Watch CancelToken::watch(ByteStream& stream) const { return Watch(state_, &stream); }

CancelToken::Watch::Watch(std::shared_ptr<State> state, ByteStream* stream)
    : state_(std::move(state)), stream_(stream) {
  // Checking and registering under one lock leaves no gap in which a cancel could miss the stream.
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_acquire)) {
    stream_->cancel();
  } else {
    state_->streams.push_back(stream_);
  }
}

CancelToken::Watch::~Watch() {
  std::lock_guard lock(state_->mutex);
  std::erase(state_->streams, stream_);
}

}  // namespace qel::distribution::tuf
