/*
 * Adapts the lock functions of the install and removal code: a failure is rewrapped as an engine
 * error, a success is moved into a `HeldLock`, which then owns the lock.
 */
#include "locks.hpp"

namespace qel::core::engine::detail {

Result<HeldLock> transaction_lock(const std::filesystem::path& data) {
  auto lock = install::transaction_file_lock(data);
  if (!lock) return std::unexpected(EngineError(std::move(lock).error()));
  return HeldLock(std::move(*lock));
}

Result<HeldLock> engine_lease(const std::filesystem::path& data, std::int64_t id, bool exclusive) {
  auto lock = removal::process_lease(data, id, exclusive);
  if (!lock) return std::unexpected(EngineError(std::move(lock).error()));
  return HeldLock(std::move(*lock));
}

}  // namespace qel::core::engine::detail
