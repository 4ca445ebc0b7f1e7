// The installations module's rows as the journal modules read and delete them: the
// row reader of an installation and the default election after a deletion.
#pragma once

#include <cstdint>

#include "qel/storage/installations.hpp"
#include "query.hpp"

namespace qel::storage::detail {

// Reads the columns id, binary_dir, sdk_root, is_default.
InstallationRecord read_installation(const Row& row);
// Deletes exactly one installation row, then makes the lowest id the default when no
// row is the default any more.
Result<void> delete_installation(Connection& connection, std::int64_t id);

}  // namespace qel::storage::detail
