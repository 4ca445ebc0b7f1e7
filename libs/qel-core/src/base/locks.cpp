/*
 * Takes the file locks that keep installation work, running engines and removals apart. Both
 * public functions use one helper that makes the directory and acquires a named lock file in it;
 * on failure they add to the error who may be holding the lock.
 */
#include "qel/core/base/locks.hpp"

#include <string>
#include <system_error>

namespace qel::core {

namespace {

namespace fs = std::filesystem;

base::Result<FileLock> lock_in(const fs::path& directory, const std::string& name,
                               FileLock::Mode mode) {
  // The lock file is created inside this directory, so the directory has to exist before
  // acquire().
  QEL_TRY(base::fs::make_private_directories(directory));
  auto lock = FileLock::acquire(directory / name, mode);
  if (!lock) return std::unexpected(lock.error());
  return std::move(*lock);
}

}  // namespace

namespace install {

base::Result<FileLock> transaction_file_lock(const fs::path& directory) {
  auto lock = lock_in(directory, transaction_lock_name, FileLock::Mode::Exclusive);
  if (!lock)
    return std::unexpected(base::fs::naming_holder(
        std::move(lock).error(),
        "another engine installation, registration, verification, recovery, removal or launch"));
  return lock;
}

}  // namespace install

namespace removal {

base::Result<FileLock> process_lease(const fs::path& data, std::int64_t registry_id,
                                     bool exclusive) {
  // One file per installation: id 7 locks "engine-leases/7.lock", so work on one installation does
  // not block another.
  auto lock = lock_in(data / "engine-leases", std::to_string(registry_id) + ".lock",
                      exclusive ? FileLock::Mode::Exclusive : FileLock::Mode::Shared);
  // Running engines share the lease and a removal holds it alone.
  if (!lock)
    return std::unexpected(base::fs::naming_holder(
        std::move(lock).error(),
        exclusive ? "a running engine of this installation, or its removal"
                  : "the removal of this installation"));
  return lock;
}

}  // namespace removal

}  // namespace qel::core
