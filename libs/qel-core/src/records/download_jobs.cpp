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

}  // namespace qel::core::download_jobs
