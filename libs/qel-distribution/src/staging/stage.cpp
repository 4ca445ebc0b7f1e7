#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qel/distribution/error.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "qel/base/fs.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/download/progress.hpp"
#include "qel/distribution/staging/staging.hpp"

namespace qel::distribution::staging {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBuildManifestLimit = 1'048'576;


// ".qel-stage-" and 6 random letters or digits, made with mode 0777 before the mask;
// a name already taken is drawn again.
Result<fs::path> make_staging_directory(const fs::path& parent) {
  QEL_TRY_ASSIGN(auto dir, base::fs::open_directory(parent, true));
  auto name = base::fs::make_random_directory_at(dir.get(), ".qel-stage-", 0777);
  if (!name) return std::unexpected(base::fs::with_context(name.error(), "cannot create staging directory"));
  return parent / *name;
}

}  // namespace

std::vector<ArchiveFile> archive_files(std::span<const CachedArchive> archives) {
  std::vector<ArchiveFile> files;
  files.reserve(archives.size());
  for (const CachedArchive& a : archives) files.push_back({a.target(), a.path()});
  return files;
}

StagedRelease::~StagedRelease() {
  if (directory_.empty()) return;
  // Through the parent's descriptor and never following a link, as every other
  // removal of a tree; a failure leaves the rest for the next staging to ignore.
  if (auto parent = base::fs::open_directory(directory_.parent_path(), true))
    (void)base::fs::remove_tree_at(parent->get(), directory_.filename().native());
}

StagedRelease::StagedRelease(StagedRelease&& other) noexcept
    : plan_(std::move(other.plan_)), directory_(std::move(other.directory_)) {
  other.directory_.clear();
}

bool within_budget(const model::InstallPlan& plan, std::uint64_t budget) { return plan.installed_bytes <= budget; }

Result<StagedRelease> stage_release(const model::ReleaseManifest& release,
                                    std::span<const std::string> selection,
                                    std::span<const ArchiveFile> archives, const fs::path& parent,
                                    std::uint64_t budget) {
  QEL_TRY_ASSIGN(auto plan, release.plan(selection));
  return stage_release(release, std::move(plan), archives, parent, budget);
}

void Meter::add(std::string_view target, std::uint64_t bytes) {
  const std::uint64_t done = done_.fetch_add(bytes) + bytes;
  // Another thread may have told a later count already.
  if (const std::uint64_t told = told_.load(); !report_ || done < told || done - told < download::kProgressStep)
    return;
  std::unique_lock telling(telling_, std::try_to_lock);
  if (!telling.owns_lock()) return;
  // Another thread may have told a later count while this one waited for the lock.
  const std::uint64_t now = done_.load();
  if (now - told_.load() < download::kProgressStep) return;
  told_.store(now);
  report_(target, now, total_);
}

// Every extracting thread has ended by now, so no report can run beside this one.
void Meter::finish(std::string_view target) {
  if (!report_) return;
  told_.store(total_);
  report_(target, total_, total_);
}

Result<StagedRelease> stage_release(const model::ReleaseManifest& release, model::InstallPlan plan,
                                    std::span<const ArchiveFile> archives, const fs::path& parent,
                                    std::uint64_t budget, const StageProgress& progress) {
  if (!within_budget(plan, budget)) return refuse("installation exceeds configured staging budget");

  auto resolved = base::fs::canonical(parent);
  if (!resolved) {
    const std::error_code ec = resolved.error().io_code();
    return std::unexpected(DistributionError::io(ec, "cannot resolve staging parent: " + ec.message()));
  }
  const fs::path& canonical = *resolved;
  if (auto st = base::fs::status(canonical, true); !st || !S_ISDIR(st->st_mode))
    return refuse("invalid staging parent or insufficient disk space");
  QEL_TRY_ASSIGN(auto held, base::fs::open_directory(canonical, true));
  auto available = base::fs::free_bytes(held.get());
  if (!available) return std::unexpected(base::fs::with_context(available.error(), "cannot query free space"));
  if (*available < plan.installed_bytes)
    return refuse("invalid staging parent or insufficient disk space");

  std::map<std::string_view, const ArchiveFile*> by_path;
  for (const ArchiveFile& a : archives)
    if (!by_path.emplace(a.target.path, &a).second) return refuse("duplicate cached archive target");
  if (by_path.size() != plan.archives.size())
    return refuse("cached archive set does not match installation plan");
  for (const model::Target& planned : plan.archives) {
    const auto found = by_path.find(planned.path);
    if (found == by_path.end() || found->second->target != planned)
      return refuse("cached archive identity does not match installation plan");
  }

  QEL_TRY_ASSIGN(auto directory, make_staging_directory(canonical));
  // From here on, dropping `staged` on a failure removes the directory.
  StagedRelease staged(std::move(plan), std::move(directory));

  std::vector<const model::Component*> components;
  std::uint64_t total = 0;
  for (const std::string& id : staged.plan().components) {
    const model::Component* component = nullptr;
    for (const model::Component& c : release.components)
      if (c.id == id) component = &c;
    if (!component) return refuse("component missing from release");
    components.push_back(component);
    // A validated document's archive and its inventory each sum to below 2^53, so a
    // release's components cannot carry the sum past 2^64.
    total += component->archive.target.size;
    for (const model::FileEntry& file : component->files) total += file.size;
  }
  Meter meter(progress, total);
  for (const model::Component* component : components) {
    const auto cached = by_path.find(component->archive.target.path);
    if (cached == by_path.end()) return refuse("missing cached archive");
    QEL_TRY(extract_archive(component->archive.target, component->files, cached->second->path,
                            staged.directory(), &meter));
  }
  if (!components.empty()) meter.finish(components.back()->archive.target.path);

  // One byte past the limit, so that the reader refuses a longer manifest by its rule.
  const fs::path manifest = staged.directory() / release.binary_directory / "qelBuildManifest.json";
  auto bytes = base::fs::read_prefix(manifest, kBuildManifestLimit + 1);
  if (!bytes) return std::unexpected(base::fs::with_context(bytes.error(), "cannot read " + manifest.string()));
  QEL_TRY_ASSIGN(auto build, validation::parse_build(*bytes));
  if (build != release.build) return refuse("staged build manifest does not match release");
  return staged;
}

Result<StagedRelease> stage_release(const model::ReleaseManifest& release,
                                    std::span<const std::string> selection,
                                    std::span<const CachedArchive> archives, const fs::path& parent,
                                    std::uint64_t budget) {
  return stage_release(release, selection, archive_files(archives), parent, budget);
}

}  // namespace qel::distribution::staging
