#include "qel/core/project/lease.hpp"

#include <cerrno>
#include <system_error>
#include <type_traits>

#include "qel/base/fs.hpp"

namespace qel::core::project_packages {

using distribution::DistributionError;

namespace {

// The lock's mode type, as `FileLock::acquire` takes it.
template <class F>
struct mode_of;
template <class R, class P, class M>
struct mode_of<R (*)(P, M)> {
  using type = std::remove_cvref_t<M>;
};
using LockMode = mode_of<decltype(&base::fs::FileLock::acquire)>::type;

}  // namespace

distribution::Result<ProjectLease> project_lease(const std::filesystem::path& data,
                                                 const project::ProjectManifest& manifest) {
  const std::filesystem::path directory = data / "plugin-environments" / manifest.id;
  QEL_TRY(base::fs::make_private_directories(directory));
  auto lock = base::fs::FileLock::acquire(directory / "prepare.lock",
                                                  LockMode::Exclusive);
  if (!lock) {
    const std::error_code code = lock.error().io_code();
    // Opening the file is an I/O failure; the lock itself refused, held elsewhere or
    // not to be had at all, is the busy text.
    if (base::fs::held_elsewhere(code) || code == std::errc::no_lock_available)
      return std::unexpected(DistributionError::invalid(
          "project package operation is already running: " + lock.error().message()));
    return std::unexpected(std::move(lock).error());
  }
  return ProjectLease{std::move(*lock)};
}

}  // namespace qel::core::project_packages
