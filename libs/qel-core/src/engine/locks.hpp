// Internal: the two cross-process locks the engine operations take, as engine
// errors: the installation transaction lock of the data directory and the engine
// lease of one installation. Both are taken without waiting; a lock held elsewhere
// is `EngineError::Io` with the would-block code. A lock lasts as long as its value
// (or until `release`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "qel/core/base/locks.hpp"
#include "qel/core/engine/error.hpp"

namespace qel::core::engine::detail {

class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(FileLock lock) : lock_(std::move(lock)) {}
  void release() { lock_.reset(); }

 private:
  std::optional<FileLock> lock_;
};

// "installation-transactions.lock" in `data`, exclusive.
Result<HeldLock> transaction_lock(const std::filesystem::path& data);
// "engine-leases/<id>.lock" in `data`: shared for a running engine, exclusive for
// removal.
Result<HeldLock> engine_lease(const std::filesystem::path& data, std::int64_t id, bool exclusive);

}  // namespace qel::core::engine::detail
