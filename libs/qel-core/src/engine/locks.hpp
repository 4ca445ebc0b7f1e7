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

#include "qel/core/engine/error.hpp"

#if __has_include("qel/distribution/base/fs.hpp")
#include "qel/core/base/locks.hpp"
#define QEL_ENGINE_BASE_LOCKS 1
#endif

namespace qel::core::engine::detail {

#ifdef QEL_ENGINE_BASE_LOCKS
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(FileLock lock) : lock_(std::move(lock)) {}
  void release() { lock_.reset(); }

 private:
  std::optional<FileLock> lock_;
};
#else
// Until the distribution library's file-system layer is present, the base layer's
// locks are not built; this is the same flock, opened close-on-exec, never waited for.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldLock& operator=(HeldLock&& other) noexcept;
  ~HeldLock() { release(); }
  void release();

 private:
  int fd_ = -1;
};
#endif

// "installation-transactions.lock" in `data`, exclusive.
Result<HeldLock> transaction_lock(const std::filesystem::path& data);
// "engine-leases/<id>.lock" in `data`: shared for a running engine, exclusive for
// removal.
Result<HeldLock> engine_lease(const std::filesystem::path& data, std::int64_t id, bool exclusive);

}  // namespace qel::core::engine::detail
