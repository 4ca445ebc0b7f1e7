/*
 * Turns stored text into one target or a list of them through the shared stored-record decoder,
 * passing its result back unchanged.
 */
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/error.hpp"

#include "qel/base/decode.hpp"

namespace qel::distribution::model {

Result<Target> stored_target(std::string_view text) {
  return base::decode::stored<Target>(text);
}

Result<std::vector<Target>> stored_targets(std::string_view text) {
  return base::decode::stored<std::vector<Target>>(text);
}

}  // namespace qel::distribution::model
