// Random identifiers: the version-4 UUIDs of new installations, processes and jobs,
// from the kernel's random source.
#pragma once

#include <expected>

#include "qel/base/error.hpp"
#include "qel/distribution/documents/model/installation.hpp"

namespace qel::core {

// A new random (version 4, variant 1) UUID; `distribution::model::canonical_uuid`
// gives its hyphenated lower-case text. Fails only when the random source does.
std::expected<distribution::model::Uuid, base::IoError> random_uuid();

}  // namespace qel::core
