// The trust state of a root: its directory below the trust base, its lock and the
// client's datastore.
#include "qel/distribution/error.hpp"
#include "qel/distribution/trusted/trusted.hpp"

#include "provider.hpp"

#include <system_error>

#include "qel/base/fs.hpp"

namespace qel::distribution::trusted {

namespace stdfs = std::filesystem;

// Component-wise: `path` is `dir` or lies below it.
bool lies_within(const stdfs::path& path, const stdfs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

Result<TrustState> prepare_state(
    std::string_view root, const stdfs::path& canonical_base,
    const std::optional<stdfs::path>& repository) {
  std::string identity = root_identity(root);
  stdfs::path joined = canonical_base / identity;
  QEL_TRY(base::fs::make_private_directories(joined));
  QEL_TRY_ASSIGN(stdfs::path state, base::fs::canonical(joined));
  if (state == canonical_base || !lies_within(state, canonical_base) ||
      (repository && lies_within(state, *repository))) {
    return std::unexpected(invalid("invalid trusted state directory"));
  }
  // Released on every failure below, when the lock goes away.
  auto lock =
      base::fs::FileLock::acquire(state / "provider.lock", base::fs::FileLock::Mode::Exclusive);
  if (!lock) {
    if (!base::fs::held_elsewhere(lock.error().io_code())) {
      return std::unexpected(lock.error());
    }
    const base::Error held = base::fs::naming_holder(lock.error(), "another operation on this repository");
    return std::unexpected(
        DistributionError::in_use("trusted provider state is in use: " + held.message(), *held.io_error()));
  }
  stdfs::path datastore = state / "metadata";
  QEL_TRY(base::fs::make_private_directories(datastore));
  return TrustState{std::move(identity), std::move(*lock), std::move(datastore)};
}

}  // namespace qel::distribution::trusted
