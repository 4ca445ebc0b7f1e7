// The package store: the content-addressed home of the plugin and content packages
// installed from trusted repositories, in "package-store" of the data directory.
//
// Layout below the root: "objects/<digest>-<uuid>" (one directory per installed
// object; ".qel-plugin-stage-XXXXXX" and ".qel-content-stage-XXXXXX" while one is
// staged), "inventory/<digest>.json" (the `InstalledObject` naming a digest's current
// object) and "inventory/<digest>.lock" (its install lock), "leases/<object>" (empty
// lease files), "trash/<object>" (objects being removed), "pins/<digest>" (empty pin
// files) and "maintenance.lock". A digest is 64 lower-case hexadecimal digits: the
// SHA-256 of a plugin's signed "artifact.json" or of a content package's document.
//
// Locks, all advisory and never waited for, in this order: the operation lease on
// "maintenance.lock" (shared by every package operation, exclusive for maintenance
// and pin changes), then the install lock of one digest, then (maintenance only) the
// exclusive lease of one object. A host that uses an object keeps a shared lock on its
// lease file; maintenance never removes an object whose lease it cannot take.
//
// Objects are published complete: staged under a random name inside "objects",
// verified, moved by one no-replace rename, and only then recorded; records are
// replaced atomically. A record counts only while its object directory exists.
//
// Everything here is synchronous file work for the blocking pool; a store value holds
// only its canonical root and is opened per operation. Failures are
// `DistributionError` values; nothing logs, retries or waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qel/base/fs.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/plugin/installed_object.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution {

namespace plugin::local {
class CheckedDirectories;
}  // namespace plugin::local

namespace plugin::store {

// An open file holding an advisory lock; closing it (dropping the value) releases it.
using LeaseGuard = base::fs::FileLock;

inline constexpr std::uint64_t kRecordLimit = 65'536;
inline constexpr std::uint64_t kDescriptorLimit = 16'777'216;
inline constexpr std::uint64_t kContentDocumentLimit = 16'777'216;
inline constexpr std::uint64_t kManifestLimit = 1'048'576;
inline constexpr std::string_view kArtifactFile = "qelPluginArtifact.json";
inline constexpr std::string_view kContentFile = "qelContentPackage.json";
inline constexpr std::string_view kLeaseFeature = "package-object-leases";

// The install lock at `path` ("inventory/<digest>.lock"), exclusive; held elsewhere:
// "package installation is in use: {system text}".
Result<LeaseGuard> lock_package_file(const std::filesystem::path& path);

// Creates the new file `path` (never over an existing entry, a dangling link
// included) with `bytes` and `mode` before the umask, synced before it is closed, then
// flushes its folder. The store's own lease and pin files are
// `base::fs::private_file_mode`; what an object holds is as readable as its released
// files.
Status write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The tree below `root` holds exactly the inventory's files (each a regular file with
// the entry's mode, size and SHA-256), the `metadata` files and the directories these
// imply: no other file, no empty directory, no link, nothing special.
Status verify_installed_inventory(const std::filesystem::path& root,
                                  const std::vector<distribution::model::FileEntry>& inventory,
                                  const std::vector<std::string>& metadata);
// The same within a walk that already examined some directories of the tree.
Status verify_installed_inventory(const std::filesystem::path& root,
                                  const std::vector<distribution::model::FileEntry>& inventory,
                                  const std::vector<std::string>& metadata, local::CheckedDirectories& checked);

}  // namespace plugin::store

namespace plugin::store::maintenance {

// The (digest, UUID text) of an object directory name "<digest>-<canonical UUID>";
// nothing for any other name.
std::optional<std::pair<std::string_view, std::string_view>> object_identity(std::string_view name);

// What taking an object's lease file exclusively found: no lease file (an object older
// than leases), a file another holder keeps locked, or the lease itself.
struct ObjectLease {
  enum class State { NoLeaseFile, Held, Taken };
  State state = State::NoLeaseFile;
  std::optional<LeaseGuard> guard;  // set exactly when `state` is `Taken`
};

// The exclusive lease of the lease file `name` inside the held directory `leases`, or
// which of the two kept it; `path`, the file's path, names it in a failure.
Result<ObjectLease> exclusive_object_lease(int leases, std::string_view name,
                                           const std::filesystem::path& path);

// The sum of the inventory's sizes, below 2^53 ("aggregate package size overflow").
Result<std::uint64_t> installed_bytes(const std::vector<distribution::model::FileEntry>& inventory);

// The lower-case hexadecimal SHA-256 of `bytes` is `digest`, else `Integrity` with it.
Status check_digest(std::string_view bytes, std::string_view digest);

struct PluginMetadata {
  PluginArtifact artifact;
  PluginManifest manifest;
  std::uint64_t metadata_bytes = 0;  // descriptor and manifest file sizes
};

// A plugin object's descriptor (whose SHA-256 must be `digest`) and manifest (matching
// the descriptor's target), naming the same plugin at the same version.
Result<PluginMetadata> read_plugin_metadata(const std::filesystem::path& object,
                                            std::string_view digest);

// One recognised object directory as maintenance sees it.
struct Object {
  std::string name;
  std::string digest;
  std::string id;
  std::string display_name;
  std::string version;
  std::string kind;  // "plugin", "sample" or "template"
  std::uint64_t bytes = 0;
  bool current = false;
  std::optional<PluginMetadata> plugin;
};

// `a` (current) depends on the different plugin object `b` of the same native target
// through a package dependency of its artifact or a non-incompatible plugin
// dependency of its manifest whose range `b`'s version matches.
bool depends_on(const Object& a, const Object& b);

}  // namespace plugin::store::maintenance

namespace plugin::store {

// What the registered projects need of the store.
struct PackageReferences {
  std::vector<ProjectPluginRequirements> requirements;
  std::set<std::string> lock_digests;        // descriptor digests named by trusted lock entries
  std::set<std::string> environment_roots;   // object names used as package roots
};

struct PackageMaintenanceEntry {
  std::string object;
  std::string name;
  std::string id;
  std::string version;
  std::string kind;
  bool current = false;
  std::string digest;
  std::uint64_t bytes = 0;
  std::vector<std::string> retained_by;
};

struct PackageMaintenanceReport {
  std::vector<PackageMaintenanceEntry> objects;
  std::vector<std::string> removed;
  std::uint64_t reclaimable_bytes = 0;
};

// The compact JSON the maintenance command returns.
std::string to_json(const PackageMaintenanceReport& report);

}  // namespace plugin::store

class PluginPackageStore {
 public:
  // Creates the store directory (with parents) and its five folders, resolves the root
  // canonically and checks every folder with the local path inspection.
  static Result<PluginPackageStore> open(const std::filesystem::path& path);

  const std::filesystem::path& root() const { return root_; }

  // "maintenance.lock", shared or exclusive; held elsewhere: the would-block I/O error,
  // naming its holder ("another package store operation" for an exclusive lease, "a
  // package pin or package store maintenance" for a shared one).
  Result<plugin::store::LeaseGuard> operation_lease(bool exclusive) const;

  // "objects/<manifest digest>-<uuid>".
  std::filesystem::path directory(const plugin::LockedArtifact& selection, std::string_view uuid) const;

  // The record of `digest` ("invalid package digest" unless 64 lower-case hex digits);
  // nothing when there is none or its object directory is gone.
  Result<std::optional<plugin::store::InstalledObject>> inventory_record(std::string_view digest) const;
  // The record of a trusted selection's descriptor digest.
  Result<std::optional<plugin::store::InstalledObject>> read_record(const plugin::LockedArtifact& selection) const;
  // Replaces "inventory/<digest>.json" atomically with the compact record.
  Status write_inventory_record(std::string_view digest, const plugin::store::InstalledObject& record) const;
  // A readable record with at least one repository.
  Result<bool> has_installed_receipt(std::string_view digest) const;

  // Verification; nothing is written. `verify_directory` checks one plugin object
  // against a selection, version and build; `verify` the current object of a
  // selection (nothing when not installed from the selection's repository).
  Status verify_directory(const std::filesystem::path& object, const plugin::LockedArtifact& selection,
                          const plugin::Version& version, const distribution::model::BuildManifest& build) const;
  Result<std::optional<std::filesystem::path>> verify(const plugin::LockedArtifact& selection,
                                                      const plugin::Version& version,
                                                      const distribution::model::BuildManifest& build) const;
  // The current object of a digest against its own signed metadata, under a shared
  // operation lease; needs no repository and no build.
  Status verify_installed_package(std::string_view digest) const;
  // The installed content package of a digest and the "project" directory of its
  // object, checked against the package's inventory.
  Result<std::optional<std::pair<content::ContentPackage, std::filesystem::path>>> installed_content(
      std::string_view digest) const;

  // Installs (or reuses) a verified plugin artifact; the caller holds the shared
  // operation lease. The object directory.
  Result<std::filesystem::path> install(const plugin::VerifiedPluginArtifact& verified,
                                        const CachedArchive& archive, const distribution::model::BuildManifest& build,
                                        bool repair) const;
  // Installs (or reuses) a verified content package, releasing `lease` on return. The
  // object's "project" directory.
  Result<std::filesystem::path> publish_content(const VerifiedContentPackage& verified,
                                                const CachedArchive& archive,
                                                plugin::store::LeaseGuard lease) const;
  // Takes the shared lease, reuses an object already recorded for the package's
  // repository, else fetches the payload into `cache` and publishes it.
  Result<std::filesystem::path> install_content(const VerifiedContentPackage& verified,
                                                const TrustedProvider& provider,
                                                const DownloadCache& cache,
                                                const download::FetchOptions& options = {}) const;

  // Makes every artifact of the lock's resolution for `build` present and verified,
  // from `provider` when one is missing (none: offline, from the store alone). The
  // object directories in the resolution's artifact order.
  Result<std::vector<std::filesystem::path>> restore(const plugin::PluginLock& lock,
                                                     const distribution::model::BuildManifest& build,
                                                     const TrustedProvider* provider,
                                                     const DownloadCache& cache, bool repair,
                                                     const download::FetchOptions& options = {}) const;

  // Creates (retain) or removes the pin of a digest under the exclusive lease.
  Status pin(std::string_view digest, bool retain) const;
  // Reports every object, or only the one of `digest`, with its retention reasons and,
  // with `apply`, removes up to `limit` (1 to 256) unretained ones through "trash"; an
  // applied run over the whole store first deletes what an interrupted run left there
  // and no holder keeps leased, each deletion counted against `limit`.
  Result<plugin::store::PackageMaintenanceReport> maintain(
      std::optional<std::string_view> digest, bool apply, std::uint32_t limit,
      const std::function<Result<plugin::store::PackageReferences>()>& references) const;

 private:
  explicit PluginPackageStore(std::filesystem::path root) : root_(std::move(root)) {}

  // The public ones, within one walk over the store.
  Result<std::optional<plugin::store::InstalledObject>> inventory_record(
      std::string_view digest, plugin::local::CheckedDirectories& checked) const;
  Status verify_directory(const std::filesystem::path& object, const plugin::LockedArtifact& selection,
                          const plugin::Version& version, const distribution::model::BuildManifest& build,
                          plugin::local::CheckedDirectories& checked) const;
  // `installed_content`; with `whole_object` the object directory is checked instead of
  // its "project" directory: the document and the listed files, and nothing else.
  Result<std::optional<std::pair<content::ContentPackage, std::filesystem::path>>> installed_content(
      std::string_view digest, bool whole_object) const;

  std::filesystem::path root_;
};

}  // namespace qel::distribution

namespace qel::base::record {

template <>
struct Fields<distribution::plugin::store::PackageMaintenanceEntry> {
  using R = distribution::plugin::store::PackageMaintenanceEntry;
  static constexpr std::string_view name = "PackageMaintenanceEntry";
  static constexpr auto fields =
      std::tuple{required("object", &R::object),   required("name", &R::name),
                 required("id", &R::id),           required("version", &R::version),
                 required("kind", &R::kind),       required("current", &R::current),
                 required("digest", &R::digest),   required("bytes", &R::bytes),
                 required("retained_by", &R::retained_by)};
};

template <>
struct Fields<distribution::plugin::store::PackageMaintenanceReport> {
  using R = distribution::plugin::store::PackageMaintenanceReport;
  static constexpr std::string_view name = "PackageMaintenanceReport";
  static constexpr auto fields =
      std::tuple{required("objects", &R::objects), required("removed", &R::removed),
                 required("reclaimable_bytes", &R::reclaimable_bytes)};
};

}  // namespace qel::base::record
