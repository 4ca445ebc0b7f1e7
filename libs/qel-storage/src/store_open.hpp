// How a store is opened: the application opens it with the defaults, the test-only
// openers (qel/storage/testing.hpp) with earlier schema versions or shorter waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "qel/storage/store.hpp"

namespace qel::storage::detail {

struct OpenSettings {
  std::int64_t target_version = 9;  // apply migrations 1..target_version only
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds busy_timeout{5'000};
};

Result<Store> open_store(const std::filesystem::path& path, const OpenSettings& options);

}  // namespace qel::storage::detail
