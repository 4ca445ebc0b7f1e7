/*
 * Opens the on-disk package store and finds, reads, writes and locks what lies in it.
 * PluginPackageStore::open prepares the root and its folders, and the methods then build their
 * paths from that resolved root. An installed object is reached through its inventory record: the
 * digest names the record file, and the digest joined to the record's directory names the object's
 * folder. Records are read back through inventory_record, which tells a missing package (an empty
 * optional) from an unreadable one (an error). The store_paths functions hold the checks, names
 * and listings that the verification code uses as well.
 */
#include "qel/distribution/plugin_store/store.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/plugin_store/local.hpp"
#include "store_paths.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;
using plugin::store::InstalledObject;
using plugin::store::LeaseGuard;

namespace plugin::store {

namespace detail {

// Only a file that is not there is left to the open that follows, which creates it;
// one that cannot be looked at is refused, not taken for absent.
Status inspect_if_present(const stdfs::path& path) {
  auto present = base::fs::status_if_present(path, false);
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) return {};
  return local::inspect_path(path, false);
}

Result<base::fs::Fd> open_parent(const stdfs::path& path) {
  return base::fs::open_directory(path.parent_path(), true);
}

}  // namespace detail

// Inspects the file before opening it, then takes the exclusive lock by name from the held parent
// directory. Only a lock held by someone else is turned into an in-use error; any other failure is
// returned as it came, so callers can tell contention from a broken store.
Result<LeaseGuard> lock_package_file(const stdfs::path& path) {
  QEL_TRY(detail::inspect_if_present(path));
  auto parent = detail::open_parent(path);
  if (!parent) return std::unexpected(std::move(parent).error());
  auto lock = base::fs::FileLock::acquire_at(parent->get(), path.filename().native(),
                                             base::fs::FileLock::Mode::Exclusive);
  if (!lock && base::fs::held_elsewhere(lock.error().io_code()))
    return std::unexpected(DistributionError::in_use(
        "package installation is in use: " + lock.error().message(), *lock.error().io_error()));
  return lock;
}

Status write_new(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  // Opened to be flushed, not only to anchor the name: a lease or pin file counts
  // from the moment it is reported, and only its folder's flush keeps its name.
  auto parent = base::fs::open_directory(path.parent_path());
  if (!parent) return std::unexpected(std::move(parent).error());
  QEL_TRY(base::fs::write_new_at(parent->get(), path.filename().native(), bytes, mode));
  return base::fs::sync_directory(parent->get());
}

}  // namespace plugin::store

namespace plugin::store::maintenance {

// Splits an object's folder name into its digest and UUID, or gives nothing when the name is not
// exactly in that form. Both parts are views into the name, so the caller must keep the name alive
// while using them.
std::optional<std::pair<std::string_view, std::string_view>> object_identity(std::string_view name) {
  // The first dash must follow 64 characters; the UUID's own dashes come later and do not matter.
  // This also guarantees at least 65 characters, so neither substr below can start past the end.
  if (name.find('-') != 64) return std::nullopt;
  const std::string_view digest = name.substr(0, 64);
  const std::string_view uuid = name.substr(65);
  if (!base::is_sha256_hex(digest)) return std::nullopt;
  const auto parsed = distribution::model::read_uuid(uuid);
  // Writing the parsed UUID out again and comparing refuses other spellings of the same value, so
  // an object has just one accepted folder name.
  if (!parsed || distribution::model::canonical_uuid(*parsed) != uuid) return std::nullopt;
  return std::pair{digest, uuid};
}

}  // namespace plugin::store::maintenance

Result<PluginPackageStore> PluginPackageStore::open(const stdfs::path& path) {
  // Each failure is told by the system's text alone.
  const auto failure = [](const base::Error& error) {
    const std::error_code ec = error.io_code();
    return std::unexpected(DistributionError::io(ec, ec.message()));
  };
  if (auto made = base::fs::make_private_directories(path); !made) return failure(made.error());
  // Resolving comes after creation because a path has to exist to be made canonical.
  auto resolved = base::fs::canonical(path);
  if (!resolved) return failure(resolved.error());
  stdfs::path root = std::move(*resolved);
  QEL_TRY(plugin::local::inspect_path(root, true));
  for (const char* folder : {store_paths::kObjects, store_paths::kInventory, store_paths::kLeases,
                             store_paths::kTrash, store_paths::kPins}) {
    const stdfs::path sub = root / folder;
    if (auto made = base::fs::make_private_directories(sub); !made) return failure(made.error());
    // A folder that was already there is inspected just like a new one, so one of the wrong kind
    // fails the opening here and not some later operation.
    QEL_TRY(plugin::local::inspect_path(sub, true));
  }
  return PluginPackageStore(std::move(root));
}

// The lock file is inspected first, then locked by name from the held root directory. On failure
// the error names the likely holder: a shared request can only be blocked by an exclusive one,
// while an exclusive request can be blocked by either kind.
Result<LeaseGuard> PluginPackageStore::operation_lease(bool exclusive) const {
  const stdfs::path path = root_ / store_paths::kMaintenanceLock;
  QEL_TRY(plugin::store::detail::inspect_if_present(path));
  auto dir = base::fs::open_directory(root_, true);
  if (!dir) return std::unexpected(std::move(dir).error());
  auto lease = base::fs::FileLock::acquire_at(
      dir->get(), store_paths::kMaintenanceLock,
      exclusive ? base::fs::FileLock::Mode::Exclusive : base::fs::FileLock::Mode::Shared);
  if (lease) return std::move(*lease);
  // Pins and maintenance hold the lease alone; installations, restorations,
  // verifications and project registrations share it.
  return std::unexpected(base::fs::naming_holder(
      std::move(lease).error(),
      exclusive ? "another package store operation" : "a package pin or package store maintenance"));
}

// Builds the path only, in the form object_identity splits; it neither checks the parts nor looks
// at the disk.
stdfs::path PluginPackageStore::directory(const plugin::LockedArtifact& selection, std::string_view uuid) const {
  return root_ / store_paths::kObjects / (selection.manifest.sha256 + "-" + std::string(uuid));
}

Result<std::optional<InstalledObject>> PluginPackageStore::inventory_record(std::string_view digest) const {
  plugin::local::CheckedDirectories checked;
  return inventory_record(digest, checked);
}

// The empty result covers two cases: no record file, and a record whose object is gone. Passing in
// the checked directories lets a caller that goes on to the object share one walk.
Result<std::optional<InstalledObject>> PluginPackageStore::inventory_record(
    std::string_view digest, plugin::local::CheckedDirectories& checked) const {
  // The digest becomes a file name below, and 64 hexadecimal digits cannot contain a separator or
  // a parent reference.
  if (!base::is_sha256_hex(digest)) return std::unexpected(invalid("invalid package digest"));
  const stdfs::path path = root_ / store_paths::kInventory / (std::string(digest) + ".json");
  if (auto looked = base::fs::status(path, false); !looked) {
    // Only a missing file means that nothing is recorded; a denied or failed lookup stays an
    // error, so it is not mistaken for an absent package.
    if (looked.error().io_code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(std::move(looked).error());
  }
  auto bytes = plugin::local::read_bounded(path, plugin::store::kRecordLimit, checked);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto record = base::decode::decode<InstalledObject>(*bytes, cap::installed_object);
  if (!record) return std::unexpected(std::move(record).error());
  // The directory comes from the file's contents, so the joined name has to pass the identity
  // check before it is made part of a path.
  const std::string identity = std::string(digest) + "-" + record->directory;
  if (!plugin::store::maintenance::object_identity(identity))
    return std::unexpected(invalid("invalid package store object identity"));
  // A record counts only while the object it names exists; an object that cannot be
  // looked at may exist, and taking it for gone would let maintenance remove what the
  // record keeps.
  auto object = base::fs::status_if_present(root_ / store_paths::kObjects / identity, true);
  if (!object) return std::unexpected(std::move(object).error());
  if (!*object) return std::nullopt;
  return std::optional<InstalledObject>(std::move(*record));
}

Result<std::optional<InstalledObject>> PluginPackageStore::read_record(const plugin::LockedArtifact& selection) const {
  QEL_TRY(store_paths::require_exact_selection(selection));
  return inventory_record(selection.manifest.sha256);
}

// A digest has one record file, so a new record takes the place of the earlier one. The record's
// directory is not checked here; inventory_record refuses a malformed one when reading it back.
Status PluginPackageStore::write_inventory_record(std::string_view digest, const InstalledObject& record) const {
  if (!base::is_sha256_hex(digest)) return std::unexpected(invalid("invalid package digest"));
  auto dir = base::fs::open_directory(root_ / store_paths::kInventory);
  if (!dir) return std::unexpected(std::move(dir).error());
  return base::fs::write_atomic_at(dir->get(), std::string(digest) + ".json",
                                   base::record::compact(record), base::fs::private_file_mode);
}

Result<bool> PluginPackageStore::has_installed_receipt(std::string_view digest) const {
  auto record = inventory_record(digest);
  if (!record) return std::unexpected(std::move(record).error());
  // A record may exist with no repositories left in it; that does not count as an installed
  // receipt.
  return record->has_value() && !(*record)->repositories.empty();
}

namespace store_paths {

// The repository is tested for presence before it is dereferenced. PluginPackageStore::verify
// relies on this check when it later dereferences the same field without a test.
Status require_exact_selection(const plugin::LockedArtifact& selection) {
  const auto& provenance = selection.provenance;
  if (provenance.mode != Provenance::TrustedTuf || !provenance.repository ||
      !base::is_sha256_hex(*provenance.repository) ||
      !base::is_sha256_hex(selection.manifest.sha256))
    return std::unexpected(invalid("managed store requires an exact authenticated artifact selection"));
  return {};
}

Result<std::string> new_uuid() {
  distribution::model::Uuid uuid{};
  if (::getentropy(uuid.data(), uuid.size()) != 0)
    return std::unexpected(base::fs::io_error(errno));
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8,
  // leaving the other bits random: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return distribution::model::canonical_uuid(uuid);
}

Result<std::vector<std::string>> list_names(const stdfs::path& path, std::size_t limit,
                                            std::optional<std::string_view> overflow) {
  auto parent = base::fs::open_directory(path.parent_path(), true);
  if (!parent) return std::unexpected(std::move(parent).error());
  return list_names_at(parent->get(), path.filename().native(), limit, overflow);
}

Result<std::vector<std::string>> list_names_at(int parent, std::string_view name, std::size_t limit,
                                               std::optional<std::string_view> overflow) {
  auto dir = base::fs::open_directory_at(parent, name);
  if (!dir) return std::unexpected(std::move(dir).error());
  auto listing = base::fs::DirectoryListing::of(std::move(*dir));
  if (!listing) return std::unexpected(std::move(listing).error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(std::move(entry).error());
    if (!*entry) return names;
    // Tested only once a further entry has been read, so a directory with exactly the limit
    // succeeds. With a limit of 2, two entries are returned normally; a third gives the overflow
    // error, or the first two names when no overflow text was passed.
    if (names.size() == limit) {
      if (overflow) return std::unexpected(invalid(*overflow));
      return names;
    }
    names.emplace_back((*entry)->name);
  }
}

}  // namespace store_paths

}  // namespace qel::distribution
