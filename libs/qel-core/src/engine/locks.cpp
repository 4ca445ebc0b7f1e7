#include "locks.hpp"

#ifdef QEL_ENGINE_BASE_LOCKS

namespace qel::core::engine::detail {

Result<HeldLock> transaction_lock(const std::filesystem::path& data) {
  auto lock = install::transaction_file_lock(data);
  if (!lock) return std::unexpected(EngineError::io(std::move(lock).error()));
  return HeldLock(std::move(*lock));
}

Result<HeldLock> engine_lease(const std::filesystem::path& data, std::int64_t id, bool exclusive) {
  auto lock = removal::process_lease(data, id, exclusive);
  if (!lock) return std::unexpected(EngineError::io(std::move(lock).error()));
  return HeldLock(std::move(*lock));
}

}  // namespace qel::core::engine::detail

#else

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qel::core::engine::detail {

namespace fs = std::filesystem;

namespace {

Result<HeldLock> lock_file(const fs::path& dir, const std::string& name, bool exclusive) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  const fs::path path = dir / name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(EngineError::io(IoError::last()));
  HeldLock held(fd);
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
    return std::unexpected(EngineError::io(IoError::last()));
  return held;
}

}  // namespace

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HeldLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<HeldLock> transaction_lock(const fs::path& data) {
  return lock_file(data, "installation-transactions.lock", true);
}

Result<HeldLock> engine_lease(const fs::path& data, std::int64_t id, bool exclusive) {
  return lock_file(data / "engine-leases", std::to_string(id) + ".lock", exclusive);
}

}  // namespace qel::core::engine::detail

#endif
