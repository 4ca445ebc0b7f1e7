// Internal: the two stages every plugin document's parse operation runs.
#pragma once

#include <cstdint>
#include <string_view>

#include "qel/distribution/decode.hpp"
#include "qel/distribution/result.hpp"

namespace qel::distribution::plugin::detail {

// Strict reading under `cap`, then the document's own checks; the first failure of
// either is returned and the record is dropped.
template <class R>
Result<R> parse(std::string_view bytes, std::uint64_t cap, Status (*validate)(const R&)) {
  auto record = decode::decode<R>(bytes, cap);
  if (!record) return record;
  QEL_TRY(validate(*record));
  return record;
}

}  // namespace qel::distribution::plugin::detail
