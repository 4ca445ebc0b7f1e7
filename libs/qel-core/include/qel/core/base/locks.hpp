// The installation transaction lock and the engine leases.
//
// Both are the file-system layer's one advisory lock (`fs::FileLock`: `flock` on a
// file opened read-write and close-on-exec, created when missing, never truncated and
// never through a link, which fails with ELOOP; never waited for, held per open file
// description and released when the value is destroyed, also when the holder dies).
// A lock held anywhere else, by another process or by another operation of this
// process, fails at once with the would-block error (errno EWOULDBLOCK), which the
// error classification reports as "busy"; its text names what holds the lock
// (`base::fs::naming_holder`). Because the file is opened close-on-exec, a launched
// engine never keeps a lock alive.
//
// - "installation-transactions.lock" serializes every change of the engine registry
//   and every managed-installation workflow: exclusive only.
// - "engine-leases/<registry id>.lock": shared by each running engine started by
//   this system, exclusive for its removal.
//
// Lock order: a workflow that holds both takes the transaction lock first. The lock
// files are created when missing, never truncated and never deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "qel/base/error.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/result.hpp"

namespace qel::core {

using FileLock = base::fs::FileLock;

}  // namespace qel::core

namespace qel::core::install {

inline constexpr const char* transaction_lock_name = "installation-transactions.lock";

// Creates `directory` with its parents (the launcher's own: 0700), then takes the
// exclusive lock on "installation-transactions.lock" in it.
base::Result<FileLock> transaction_file_lock(const std::filesystem::path& directory);

}  // namespace qel::core::install

namespace qel::core::removal {

// Creates "engine-leases" in `data` with its parents, then locks
// "<registry id>.lock" in it: exclusive for removal, shared for a running engine.
base::Result<FileLock> process_lease(const std::filesystem::path& data, std::int64_t registry_id,
                                     bool exclusive);

}  // namespace qel::core::removal
