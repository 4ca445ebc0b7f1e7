#include "qel/core/records/download_jobs.hpp"

#include "qel/base/decode.hpp"

namespace qel::core::download_jobs {

namespace record = base::record;
namespace decode = base::decode;

std::string to_json(const DownloadRequest& request) { return record::compact(request); }
std::string to_json(const Intent& intent) { return record::compact(intent); }

distribution::Result<Intent> read_intent(std::string_view text) {
  // Other top-level keys are skipped: a later version may have stored more.
  auto stored = decode::stored<record::Lenient<Intent>>(text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->value);
}

std::string DownloadJobError::debug() const {
  switch (kind()) {
    case Kind::Io: return "Io(" + io_error()->display() + ")";
    case Kind::Storage: return "Storage(" + storage_error()->debug() + ")";
    case Kind::Json: return "Json(" + json_error()->display() + ")";
    case Kind::Distribution: return "Distribution(" + distribution_error()->debug() + ")";
    case Kind::Invalid: {
      std::string quoted;
      base::json::append_quoted(quoted, get<Refusal>()->text);
      return "Invalid(" + quoted + ")";
    }
  }
  return {};
}

}  // namespace qel::core::download_jobs
