/*
 * Turns a verified release and its archives into an installed directory under a managed parent.
 * The archives are first unpacked into a staging directory, the resulting tree is checked against
 * the release, and the marker files are written and flushed there. Only then does a single rename
 * give the tree its final name, the installation UUID, so a failure before that leaves no new
 * installation under that name. The other overloads compute a plan or convert cached archives and
 * end in the same function.
 */
#include "qel/distribution/installation/publish.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::installation {

namespace {

namespace fs = std::filesystem;

// Flushing a file does not by itself make its name durable; the directory holding the entry needs
// its own flush. For stage/.qel-launcher/release.json that is stage/.qel-launcher.
Status sync_directory_of(const fs::path& path) {
  QEL_TRY_ASSIGN(auto dir, qel::base::fs::open_directory(path.parent_path()));
  return qel::base::fs::sync_directory(dir.get());
}

// Links are followed, so a link to a regular file counts; a status that cannot be read counts as
// absent rather than as an error.
bool regular_file(const fs::path& path) {
  const auto st = qel::base::fs::status(path, true);
  return st && S_ISREG(st->st_mode);
}

// The Editor first, then the Player: the first whose entry is shipped by a planned
// component under exactly its executable name and is present in the staged tree.
bool has_entry_point(const model::BuildManifest& build, const model::InstallPlan& plan,
                     const fs::path& binary_dir) {
  static constexpr std::pair<std::string_view, std::string_view> pairs[] = {
      {"editor", "qelEditor"}, {"player", "qelPlayer"}};
  for (const auto& [key, executable] : pairs) {
    const auto entry = build.entry_points.find(std::string(key));
    if (entry == build.entry_points.end()) continue;
    bool planned = false;
    for (const std::string& id : plan.components) planned = planned || id == entry->second.component;
    // The entry must be the bare executable name, since that name is what is looked up in the
    // binary directory. An Editor that misses one of the three tests is no refusal yet: the loop
    // goes on to the Player.
    if (planned && entry->second.path == executable && regular_file(binary_dir / executable))
      return true;
  }
  return false;
}

}  // namespace

Status write_new(const fs::path& path, std::string_view bytes) {
  const auto written = qel::base::fs::write_new_at(AT_FDCWD, path.native(), bytes, 0666);
  if (!written) return std::unexpected(qel::base::fs::with_context(written.error(), "cannot write " + path.string()));
  return {};
}

Status publish_directory(const fs::path& source, const fs::path& destination) {
  QEL_TRY_ASSIGN(auto from, qel::base::fs::open_directory(source.parent_path(), true));
  // This handle serves both the rename and the later flush, so the flush reaches the very
  // directory that took the new name.
  QEL_TRY_ASSIGN(auto to, qel::base::fs::open_directory(destination.parent_path()));
  // One step: checking for the destination first would leave a window in which
  // another publication could take the name.
  const Status moved = qel::base::fs::rename_noreplace(
      from.get(), source.filename().string(), to.get(), destination.filename().string());
  // Only a taken name gets its own refusal; other failures are passed on with the system's error
  // as it was.
  if (!moved && moved.error().io_code() == std::errc::file_exists)
    return refuse("installation destination already exists");
  if (!moved) return moved;
  // The rename is the publication: from it on every reader finds the installation, so
  // a flush of its directory that fails afterwards is the layer's warning, not a
  // failure of a publication that happened.
  qel::base::fs::sync_directory_after_rename(to.get(), destination.filename().native());
  return {};
}

Result<PublishedInstallation> publish_verified_with_id(
    const VerifiedRelease& verified, std::span<const std::string> selection,
    std::span<const staging::ArchiveFile> archives, const fs::path& parent, std::uint64_t budget,
    const model::Uuid& uuid) {
  QEL_TRY_ASSIGN(auto plan, verified.manifest.plan(selection));
  return publish_verified_with_id(verified, plan, archives, parent, budget, uuid);
}

Result<PublishedInstallation> publish_verified_with_id(
    const VerifiedRelease& verified, const model::InstallPlan& plan,
    std::span<const staging::ArchiveFile> archives, const fs::path& parent, std::uint64_t budget,
    const model::Uuid& uuid, const staging::StageProgress& progress) {
  const model::ReleaseManifest& release = verified.manifest;
  // The UUID becomes the directory name and the marker's id. This and the host check come first
  // because they need no disk: a refusal here leaves nothing behind, not even the parent
  // directory.
  if (uuid == model::Uuid{}) return refuse("installation UUID must be nonzero");
  if (release.build.platform != model::Platform::Linux ||
      release.build.architecture != model::Architecture::X86_64)
    return refuse("release platform or architecture does not match this host");

  if (auto made = qel::base::fs::make_private_directories(parent); !made) {
    const std::error_code ec = made.error().io_code();
    return std::unexpected(DistributionError::io(ec, "cannot create " + parent.string() + ": " + ec.message()));
  }
  // Resolving comes after creating, since the parent has to exist to be resolved. The result is
  // used for both the staging and the final root, so the two agree even if `parent` is relative or
  // goes through links.
  auto resolved = qel::base::fs::canonical(parent);
  if (!resolved) {
    const std::error_code ec = resolved.error().io_code();
    return std::unexpected(DistributionError::io(ec, "cannot resolve " + parent.string() + ": " + ec.message()));
  }
  const fs::path& canonical = *resolved;
  if (const auto st = qel::base::fs::status(canonical, true); !st || !S_ISDIR(st->st_mode))
    return refuse("managed installation parent is not a directory");

  QEL_TRY_ASSIGN(auto staged, staging::stage_release(release, plan, archives, canonical, budget, progress));
  const fs::path& stage = staged.directory();

  if (const auto runtime = qel::base::fs::status(stage / "Data" / "Base", true);
      !runtime || !S_ISDIR(runtime->st_mode))
    return refuse("staged runtime is missing Data/Base");
  // No version text comes near 1 MiB: a longer file cannot match, so one byte past
  // that tells it without reading it whole.
  constexpr std::uint64_t kVersionCap = 1024 * 1024;
  auto version = qel::base::fs::read_prefix(stage / "version.txt", kVersionCap + 1);
  if (!version) return std::unexpected(qel::base::fs::with_context(version.error(), "cannot read version.txt"));
  if (version->size() > kVersionCap) return refuse("staged version.txt does not match release");
  if (!qel::base::valid_utf8(*version))
    return std::unexpected(DistributionError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                                 "version.txt is not UTF-8 text"));
  // Surrounding white space is ignored, so a file holding "1.4.0" and a newline matches version
  // 1.4.0.
  if (qel::base::trim_white_space(*version) != release.build.version) return refuse("staged version.txt does not match release");
  if (!has_entry_point(release.build, staged.plan(), stage / release.binary_directory))
    return refuse("managed installation requires a supported Editor or Player entry point");

  model::InstallationManifest marker;
  marker.schema_version = 1;
  marker.installation_id = model::canonical_uuid(uuid);
  marker.release_id = release.release_id;
  marker.release_manifest = verified.target;
  marker.build = release.build;
  marker.binary_directory = release.binary_directory;
  marker.components = staged.plan().components;
  marker.provenance = Provenance::TrustedTuf;
  marker.ownership = model::Ownership::Managed;
  QEL_TRY(marker.matches_release(release, verified.target));
  const std::string marker_bytes = base::record::pretty(marker);
  // The marker is parsed back before it is written, so one that the reader would refuse stops the
  // publication here. The parsed form is what the caller gets.
  QEL_TRY_ASSIGN(auto reread, validation::parse_installation(marker_bytes));

  if (auto made = qel::base::fs::make_directory_at(AT_FDCWD, (stage / ".qel-launcher").native(), 0777); !made)
    return std::unexpected(qel::base::fs::with_context(made.error(), "cannot create .qel-launcher"));
  // The release document is stored byte for byte as verified, not encoded anew, since another
  // encoding could differ from the target the marker names.
  QEL_TRY(write_new(stage / ".qel-launcher" / "release.json", verified.bytes));
  QEL_TRY(write_new(stage / "qelInstallation.json", marker_bytes));
  // The markers' names, like their bytes, are on disk before the tree is moved.
  QEL_TRY(sync_directory_of(stage / ".qel-launcher" / "release.json"));
  // The parent here is the stage itself, so this flush also covers the entry of .qel-launcher made
  // above.
  QEL_TRY(sync_directory_of(stage / "qelInstallation.json"));

  const fs::path root = canonical / marker.installation_id;
  QEL_TRY(publish_directory(stage, root));
  // The tree now belongs to the installation. Until the rename has succeeded the staging object
  // keeps the directory, so this must not move above it.
  staged.release_directory();
  return PublishedInstallation{root.string(), (root / release.binary_directory).string(),
                               std::move(reread)};
}

Result<PublishedInstallation> publish_verified_with_id(
    const VerifiedRelease& verified, std::span<const std::string> selection,
    std::span<const CachedArchive> archives, const fs::path& parent, std::uint64_t budget,
    const model::Uuid& uuid) {
  // The converted list is a temporary, which lives until the call returns, long enough for the
  // span that views it.
  return publish_verified_with_id(verified, selection, staging::archive_files(archives), parent,
                                  budget, uuid);
}

Result<PublishedInstallation> publish_verified_with_id(const VerifiedRelease& verified,
                                                       const model::InstallPlan& plan,
                                                       std::span<const CachedArchive> archives,
                                                       const fs::path& parent, std::uint64_t budget,
                                                       const model::Uuid& uuid,
                                                       const staging::StageProgress& progress) {
  return publish_verified_with_id(verified, plan, staging::archive_files(archives), parent, budget,
                                  uuid, progress);
}

}  // namespace qel::distribution::installation
