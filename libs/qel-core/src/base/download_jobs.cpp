/*
 * Converts download requests and intents to compact JSON and back, and words the errors of
 * download jobs by their kind. A request is decoded directly as its own type, while an intent is
 * decoded through a wrapper type whose codec reads it leniently and is then unwrapped.
 */
#include "qel/core/base/download_jobs.hpp"

#include "qel/core/base/lenient_record.hpp"
#include "qel/distribution/base/decode.hpp"

namespace qel::core::download_jobs {

namespace {

// The stored intent: undefined top-level keys are skipped.
struct StoredIntent {
  Intent intent;
};

}  // namespace

}  // namespace qel::core::download_jobs

namespace qel::distribution::record {

// A specialisation belongs to the namespace of its template and must be declared before
// `read_intent` first needs it, hence the namespaces closed and reopened around it.
template <>
struct Codec<core::download_jobs::StoredIntent> {
  static Built<core::download_jobs::StoredIntent> read(json::Value v) {
    auto intent = core::record_support::read_lenient<core::download_jobs::Intent>(v);
    if (!intent) return std::unexpected(std::move(intent.error()));
    return core::download_jobs::StoredIntent{std::move(*intent)};
  }
};

}  // namespace qel::distribution::record

namespace qel::core::download_jobs {

namespace record = distribution::record;
namespace decode = distribution::decode;

std::string to_json(const DownloadRequest& request) { return record::compact(request); }
std::string to_json(const Intent& intent) { return record::compact(intent); }

distribution::Result<DownloadRequest> read_request(std::string_view text) {
  return decode::stored<DownloadRequest>(text);
}

distribution::Result<Intent> read_intent(std::string_view text) {
  auto stored = decode::stored<StoredIntent>(text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->intent);
}

std::string DownloadJobError::display() const {
  switch (kind()) {
    case Kind::Io: return io_error()->display();
    case Kind::Storage: return storage_error()->display();
    case Kind::Json: return json_error()->display();
    case Kind::Distribution: return distribution_error()->display();
    case Kind::Invalid: return std::get<std::string>(value_);
  }
  return {};
}

// For Io, Json and Invalid, `display` already gives all the text there is here, so no cause
// follows. The other two pass on the cause of the error they wrap.
std::optional<std::string> DownloadJobError::source() const {
  switch (kind()) {
    case Kind::Io: return std::nullopt;
    case Kind::Storage: return storage_error()->source();
    case Kind::Json: return std::nullopt;
    case Kind::Distribution: return distribution_error()->source();
    case Kind::Invalid: return std::nullopt;
  }
  return std::nullopt;
}

std::string DownloadJobError::debug() const {
  switch (kind()) {
    case Kind::Io: return "Io(" + io_error()->display() + ")";
    case Kind::Storage: return "Storage(" + storage_error()->debug() + ")";
    case Kind::Json: return "Json(" + json_error()->display() + ")";
    case Kind::Distribution: return "Distribution(" + distribution_error()->debug() + ")";
    case Kind::Invalid: {
      // The message is written as a JSON string, so quotes inside it are escaped: bad "x" becomes
      // Invalid("bad \"x\"").
      std::string quoted;
      distribution::json::append_quoted(quoted, std::get<std::string>(value_));
      return "Invalid(" + quoted + ")";
    }
  }
  return {};
}

}  // namespace qel::core::download_jobs
