// Test-only ways to open a store: stop the migrations at an earlier version (to put
// rows into an old schema before migrating on), and shorter waits so that pool and
// lock failures can be provoked quickly. Part of the tests' support, not of the
// storage library: the application uses `Store::open` only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel/storage/store.hpp"

namespace qel::storage::testing {

struct OpenOptions {
  std::int64_t target_version = 9;  // apply migrations 1..target_version only
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds busy_timeout{5'000};
};

Result<Store> open(const std::filesystem::path& path, const OpenOptions& options);

// The number of callers queued for a connection of the store's pool right now, so that
// a test can wait until a caller is queued instead of sleeping.
std::size_t waiting(const Store& store);

// The value of the setting `pragma` ("PRAGMA {pragma}") on a connection of the store's
// own pool, as text: what the store set on the connections it opens.
Result<std::string> connection_setting(const Store& store, std::string_view pragma);

// The SQL of every embedded migration, in version order, as the store applies them:
// for a peer that runs the same scripts on a plain connection.
std::vector<std::string_view> migration_scripts();

}  // namespace qel::storage::testing
