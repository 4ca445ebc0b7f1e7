// Where a verified artifact came from: recorded in installation markers and in the
// provenance of locked plugin artifacts. In documents it is one of the spellings
// "trusted-tuf" and "explicit-local". A plain enumeration, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "qel/base/record.hpp"

namespace qel::distribution {

enum class Provenance : std::uint8_t {
  TrustedTuf,     // verified through a trusted repository's signed metadata
  ExplicitLocal,  // taken from an explicitly given local source, outside any repository
};

}  // namespace qel::distribution

namespace qel::base::record {

template <>
struct Spellings<distribution::Provenance> {
  static constexpr std::array<std::string_view, 2> values{"trusted-tuf", "explicit-local"};
};

}  // namespace qel::base::record
