// Test support: a `Target`, or a list of them, read back from the compact JSON this
// system stores (database rows, download-job records) through `decode::stored`, as
// the program reads them, with a failure shown as the distribution library shows it:
// object or three-element array form, unknown keys refused, a repeated key refused
// with "duplicate field `k`", nothing but whitespace after the value, every failure
// with its position; no size cap. Header only, for the tests and the drivers.
#pragma once

#include <string_view>
#include <vector>

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::testing {

inline Result<model::Target> stored_target(std::string_view text) {
  return base::decode::stored<model::Target>(text);
}

inline Result<std::vector<model::Target>> stored_targets(std::string_view text) {
  return base::decode::stored<std::vector<model::Target>>(text);
}

}  // namespace qel::distribution::testing
