// Publishing: a verified release and its cached archives become a managed engine
// installation, the directory named by the installation's UUID inside the
// managed-installations parent.
//
// `publish_verified_with_id` stages the release (staging.hpp), checks the staged
// runtime ("Data/Base", "version.txt", a qualifying Editor or Player), writes the
// signed release document as ".qel-launcher/release.json" and the installation
// marker "qelInstallation.json", each created new and flushed, then moves the whole
// staged tree into place by one rename that never replaces anything, and flushes
// the parent directory so that the new name is durable before the caller records
// the installation. On any failure after staging began, the staging directory is
// removed; a parent that was missing stays created.
//
// Synchronous (run it on a blocking pool); the caller holds the installation
// transaction lock and the archives' cache leases for the whole call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "qel/distribution/documents/model/installation.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/staging/staging.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution::installation {

// A managed installation on disk: its root, the root joined with the release's
// binary directory, and the marker written into it.
struct PublishedInstallation {
  std::string root;
  std::string binary_dir;
  model::InstallationManifest manifest;

  bool operator==(const PublishedInstallation&) const = default;
};

Result<PublishedInstallation> publish_verified_with_id(
    const VerifiedRelease& release, std::span<const std::string> selection,
    std::span<const staging::ArchiveFile> archives, const std::filesystem::path& parent,
    std::uint64_t budget, const model::Uuid& uuid);
// The same for archives verified into the archive cache by a fetch.
Result<PublishedInstallation> publish_verified_with_id(
    const VerifiedRelease& release, std::span<const std::string> selection,
    std::span<const CachedArchive> archives, const std::filesystem::path& parent,
    std::uint64_t budget, const model::Uuid& uuid);
// Both for the release's plan of the selection, made once by the caller; `progress`,
// when given, is told how far the staging is (staging.hpp).
Result<PublishedInstallation> publish_verified_with_id(
    const VerifiedRelease& release, const model::InstallPlan& plan,
    std::span<const staging::ArchiveFile> archives, const std::filesystem::path& parent,
    std::uint64_t budget, const model::Uuid& uuid, const staging::StageProgress& progress = {});
Result<PublishedInstallation> publish_verified_with_id(const VerifiedRelease& release,
                                                       const model::InstallPlan& plan,
                                                       std::span<const CachedArchive> archives,
                                                       const std::filesystem::path& parent,
                                                       std::uint64_t budget,
                                                       const model::Uuid& uuid,
                                                       const staging::StageProgress& progress = {});

// Moves `source` to `destination` (both in one directory) by one rename that fails
// with "installation destination already exists" when anything, even a dangling link,
// is at the destination; then flushes the destination's directory, whose failure,
// the tree being published, is a warning (qel/base/warnings.hpp) and not the answer.
Status publish_directory(const std::filesystem::path& source,
                         const std::filesystem::path& destination);

// Creates the file new (nothing may be at the path, not even a link), mode 0666
// before the mask, writes every byte and flushes it. Failures are I/O failures.
Status write_new(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qel::distribution::installation

namespace qel::base::record {

template <>
struct Fields<distribution::installation::PublishedInstallation> {
  using R = distribution::installation::PublishedInstallation;
  static constexpr std::string_view name = "PublishedInstallation";
  static constexpr auto fields = std::tuple{required("root", &R::root),
                                            required("binary_dir", &R::binary_dir),
                                            required("manifest", &R::manifest)};
};

}  // namespace qel::base::record
