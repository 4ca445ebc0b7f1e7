// Where a verified artifact came from: recorded in installation markers and in the
// provenance of locked plugin artifacts. A plain enumeration, safe from any thread.
#pragma once

#include <cstdint>

namespace qel::distribution {

enum class Provenance : std::uint8_t {
  TrustedTuf,     // verified through a trusted repository's signed metadata
  ExplicitLocal,  // taken from an explicitly given local source, outside any repository
};

}  // namespace qel::distribution
