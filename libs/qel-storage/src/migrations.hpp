// The nine embedded schema migrations and the runner that brings a database file to
// a version. Each migration is one SQL script, applied in its own transaction
// together with its bookkeeping row; the bookkeeping row keeps the SHA-384 digest of
// the script text exactly as embedded, so an edited script is noticed on the next open.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "qel/storage/error.hpp"
#include "sqlite.hpp"

namespace qel::storage::detail {

inline constexpr std::string_view kBookkeepingTable = "_qel_migrations";

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

std::span<const Migration> migrations();

// The 48-byte SHA-384 digest of `sql`.
std::array<unsigned char, 48> checksum(std::string_view sql);

// Checks every recorded migration and applies the missing ones up to
// `target_version`, in order. A refusal (partially applied, unknown or modified
// migration) is found before anything is applied.
std::expected<void, MigrationError> migrate(Connection& connection, std::int64_t target_version);

}  // namespace qel::storage::detail
