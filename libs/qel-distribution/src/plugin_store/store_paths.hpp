// Internal: the names inside the package store and the small checks its parts share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/plugin/lock.hpp"

namespace qel::distribution::store_paths {

inline constexpr const char* kObjects = "objects";
inline constexpr const char* kInventory = "inventory";
inline constexpr const char* kLeases = "leases";
inline constexpr const char* kTrash = "trash";
inline constexpr const char* kPins = "pins";
inline constexpr const char* kMaintenanceLock = "maintenance.lock";

// Trusted provenance pinned to a 64-digit repository, and a 64-digit descriptor
// digest; else "managed store requires an exact authenticated artifact selection".
Status require_exact_selection(const plugin::LockedArtifact& selection);

// The entry names of the directory at `path` (its last component opened without
// following a link), in listing order. After `limit` names the listing stops, or fails
// with `overflow` as invalid metadata when one is given and another entry follows.
Result<std::vector<std::string>> list_names(const std::filesystem::path& path, std::size_t limit,
                                            std::optional<std::string_view> overflow);
// The same for the directory `name` inside the open directory `parent`.
Result<std::vector<std::string>> list_names_at(int parent, std::string_view name, std::size_t limit,
                                               std::optional<std::string_view> overflow);

// A random (version 4) UUID in its canonical text.
Result<std::string> new_uuid();

}  // namespace qel::distribution::store_paths

namespace qel::distribution::plugin::store::detail {

// The path must pass the regular-file inspection when it exists at all; a status that
// cannot be read is left to the open that follows.
Status inspect_if_present(const std::filesystem::path& path);

}  // namespace qel::distribution::plugin::store::detail
