// Restoring a lock: every artifact of the resolution that fits the build is verified
// in the store, and only a missing (or, when repairing, a broken) one is read from the
// repository, fetched and installed. A complete store needs no repository at all.
#include "qel/distribution/plugin_store/store.hpp"
#include "store_paths.hpp"

namespace qel::distribution {

namespace stdfs = std::filesystem;

Result<std::vector<stdfs::path>> PluginPackageStore::restore(const plugin::PluginLock& lock,
                                                             const distribution::model::BuildManifest& build,
                                                             const TrustedProvider* provider,
                                                             const DownloadCache& cache, bool repair,
                                                             const download::FetchOptions& options) const {
  auto lease = operation_lease(false);
  if (!lease) return std::unexpected(std::move(lease).error());
  const plugin::PluginResolution* resolution = nullptr;
  for (const plugin::PluginResolution& r : lock.resolutions) {
    if (r.native.check_build(build)) {
      resolution = &r;
      break;
    }
  }
  if (resolution == nullptr)
    return std::unexpected(invalid("plugin lock has no resolution for the selected Engine build"));

  std::vector<stdfs::path> objects;
  for (const plugin::LockedArtifact& locked : resolution->artifacts) {
    const plugin::LockedPlugin* owner = nullptr;
    for (const plugin::LockedPlugin& p : resolution->plugins)
      if (p.id == locked.plugin) owner = &p;
    if (owner == nullptr) return std::unexpected(invalid("locked artifact has no owning plugin"));

    auto present = verify(locked, owner->version, build);
    if (present && *present) {
      objects.push_back(std::move(**present));
      continue;
    }
    if (!present && !repair) return std::unexpected(std::move(present).error());

    if (provider == nullptr)
      return std::unexpected(invalid("offline store cannot restore or repair " + locked.artifact +
                                     "; reconnect to its authenticated repository"));
    if (locked.provenance.mode != Provenance::TrustedTuf || locked.provenance.repository != provider->root_identity())
      return std::unexpected(invalid("locked plugin artifact belongs to a different trust root"));
    // The descriptor the repository signs now under the locked name: a changed one is
    // refused by the comparison below before anything is read or downloaded.
    auto signed_descriptor = provider->signed_target(locked.manifest.path);
    if (!signed_descriptor) return std::unexpected(std::move(signed_descriptor).error());
    if (!(*signed_descriptor == locked.manifest))
      return std::unexpected(invalid("signed plugin artifact differs from the exact lock selection"));
    auto candidate = plugin::trust::read_plugin_candidate(*provider, *signed_descriptor);
    if (!candidate) return std::unexpected(std::move(candidate).error());
    if (!(candidate->selection() == locked) || !(candidate->artifact.version == owner->version))
      return std::unexpected(invalid("signed plugin artifact differs from the exact lock selection"));
    QEL_TRY(candidate->artifact.check_compatibility(candidate->manifest, build));
    auto archive = cache.fetch(*provider, candidate->artifact.archive.target,
                               [](std::uint64_t, std::uint64_t) {}, options);
    if (!archive) return std::unexpected(std::move(archive).error());
    auto installed = install(*candidate, *archive, build, repair);
    if (!installed) return std::unexpected(std::move(installed).error());
    objects.push_back(std::move(*installed));
  }
  return objects;
}

}  // namespace qel::distribution
