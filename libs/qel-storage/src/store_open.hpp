// How a store is opened: the application at this build's schema with its own waits
// (`Store::open`), the tests' openers (tests/support/storage_testing.hpp) with earlier schema
// versions or shorter waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "qel/storage/store.hpp"

namespace qel::storage::detail {

// Applies migrations 1..target_version only; waits at most `acquire_timeout` for a
// connection and `busy_timeout` for a locked database.
Result<Store> open_store(const std::filesystem::path& path, std::int64_t target_version,
                         std::chrono::milliseconds acquire_timeout, std::chrono::milliseconds busy_timeout);

}  // namespace qel::storage::detail
