#include "qel/distribution/recovery/inspect.hpp"
#include "qel/distribution/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/test_hook.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::recovery {

namespace {

namespace fs = std::filesystem;
using base::fs::Fd;
using base::fs::io_failure;

constexpr std::uint64_t kMarkerLimit = 1'048'576;
constexpr std::uint64_t kReleaseLimit = 67'108'864;
constexpr std::uint64_t kEntryLimit = 1'000'000;
constexpr std::size_t kChunk = 65536;
constexpr std::string_view kMarker = "qelInstallation.json";
constexpr std::string_view kReleaseCopy = ".qel-launcher/release.json";

base::TestHook<std::string_view> directory_checked_hook{"recovery.directory_checked"};
base::TestHook<std::string_view> file_checked_hook{"recovery.file_checked"};

// The check of `checked_path` for an entry of a directory the walk holds open: the
// way down is held already, so only the entry itself is examined, as it is, without
// following a link.
Status checked_entry(int dirfd, std::string_view name, const fs::path& path, std::string_view relative) {
  auto looked = base::fs::status_at(dirfd, name);
  if (!looked) return std::unexpected(base::fs::with_context(looked.error(), "cannot examine " + path.string()));
  if (!S_ISDIR(looked->st_mode)) return refuse("invalid recovery path: " + std::string(relative));
  return {};
}

// A failure to open an entry without following a link: a link, or something other
// than a directory on the way, is the path check's refusal; anything else an I/O
// failure on the path.
DistributionError open_failure(const base::Error& error, const fs::path& path,
                               std::string_view relative) {
  const std::error_code code = error.io_code();
  if (code == std::errc::too_many_symbolic_link_levels || code == std::errc::not_a_directory)
    return DistributionError::invalid("invalid recovery path: " + std::string(relative));
  return base::fs::with_context(error, "cannot open " + path.string());
}

// Bytes of one file hashed between two reports of an inspection's progress.
constexpr std::uint64_t kCheckStep = 16 * 1024 * 1024;

// Size, then mode (of `st`, the status of `fd`), then content, all of the file `fd`
// holds open; `hashed`, when given, is told of the bytes read as the next read is
// asked for.
Status verify_looked_at(const Fd& fd, const struct stat& st, const fs::path& path,
                        const model::FileEntry& entry, const std::function<void(std::uint64_t)>& hashed = {}) {
  if (static_cast<std::uint64_t>(st.st_size) != entry.size)
    return std::unexpected(DistributionError::integrity(entry.path));
  if ((st.st_mode & 07777) != entry.mode)
    return refuse("incorrect installed file permissions: " + entry.path);
  std::uint64_t told = 0;
  bool first = true;
  const auto tell = [&]() -> base::Status {
    if (!first) {
      const std::uint64_t read = std::min<std::uint64_t>(kChunk, entry.size - told);
      told += read;
      hashed(told);
    }
    first = false;
    return {};
  };
  auto same = base::content_matches(fd.get(), entry.size, entry.sha256, kChunk,
                                    hashed ? std::function<base::Status()>(tell) : std::function<base::Status()>());
  if (!same)
    return std::unexpected(base::fs::with_context(same.error(), "cannot read " + path.string()));
  if (!*same) return std::unexpected(DistributionError::integrity(entry.path));
  return {};
}

Status verify_open(const Fd& fd, const fs::path& path, const model::FileEntry& entry) {
  auto st = base::fs::status(fd.get());
  if (!st)
    return std::unexpected(base::fs::with_context(st.error(), "cannot examine " + path.string()));
  return verify_looked_at(fd, *st, path, entry);
}

// A file of the tree below `root` at `relative` (`checked_path`), then opened from its
// parent's descriptor as `files` holds the way down from the root: a directory on the
// way swapped for a link after the check fails the open instead of being gone through.
// O_NONBLOCK, so that a pipe swapped in does not hold the inspection.
struct CheckedFile {
  Fd fd;
  fs::path path;
  struct stat status;
};
Result<CheckedFile> open_checked(base::fs::DirectoryCache& files, const fs::path& root,
                                 std::string_view relative) {
  QEL_TRY_ASSIGN(auto path, checked_path(root, relative, false));
  file_checked_hook(relative);
  const std::size_t slash = relative.rfind('/');
  auto dir =
      files.open(slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
  if (!dir) return std::unexpected(open_failure(dir.error(), path, relative));
  auto opened = base::fs::open_at(*dir, relative.substr(slash + 1), O_RDONLY | O_NONBLOCK);
  if (!opened) return std::unexpected(open_failure(opened.error(), path, relative));
  auto st = base::fs::status(opened->get());
  if (!st)
    return std::unexpected(base::fs::with_context(st.error(), "cannot examine " + path.string()));
  if (!S_ISREG(st->st_mode)) return refuse("invalid recovery path: " + std::string(relative));
  return CheckedFile{std::move(*opened), std::move(path), *st};
}

// `read_bounded` of a checked file of the tree.
Result<std::string> read_checked(base::fs::DirectoryCache& files, const fs::path& root,
                                 std::string_view relative, std::uint64_t limit) {
  QEL_TRY_ASSIGN(auto file, open_checked(files, root, relative));
  auto bytes = base::fs::read_prefix(file.fd.get(), limit + 1);
  if (!bytes)
    return std::unexpected(
        base::fs::with_context(bytes.error(), "cannot read " + file.path.string()));
  if (bytes->size() > limit) return refuse("recovery metadata exceeds limit");
  return bytes;
}

Status verify_inventory_file(base::fs::DirectoryCache& files, const fs::path& root,
                             const model::FileEntry& entry, const std::function<void(std::uint64_t)>& hashed) {
  QEL_TRY_ASSIGN(auto file, open_checked(files, root, entry.path));
  return verify_looked_at(file.fd, file.status, file.path, entry, hashed);
}

}  // namespace

void IntegrityReport::issue(std::string path, std::string detail) {
  ++issue_count;
  if (issues.size() < kKept) issues.push_back({std::move(path), std::move(detail)});
}

Result<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  auto bytes = base::fs::read_prefix(path, limit + 1);
  if (!bytes) return std::unexpected(base::fs::with_context(bytes.error(), "cannot read " + path.string()));
  if (bytes->size() > limit) return refuse("recovery metadata exceeds limit");
  return bytes;
}

Result<fs::path> checked_path(const fs::path& root, std::string_view relative, bool directory) {
  QEL_TRY(validation::relative_path(relative));
  fs::path path = root;
  // Each component is looked at from the held directory above it, never through a
  // link.
  auto held = base::fs::open_directory(root, true);
  std::size_t begin = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', begin);
    const bool last = slash == std::string_view::npos;
    const std::string_view name = relative.substr(begin, last ? std::string_view::npos : slash - begin);
    path /= name;
    auto st = held ? base::fs::status_at(held->get(), name) : std::unexpected(held.error());
    if (!st)
      return std::unexpected(base::fs::with_context(st.error(), "cannot examine " + path.string()));
    const bool wrong = S_ISLNK(st->st_mode) ||
                       ((!last || directory) ? !S_ISDIR(st->st_mode) : !S_ISREG(st->st_mode));
    if (wrong) return refuse("invalid recovery path: " + std::string(relative));
    if (last) return path;
    held = base::fs::open_directory_at(held->get(), name, true);
    begin = slash + 1;
  }
}

Status verify_file(const fs::path& path, const model::FileEntry& entry) {
  // Not through a link in the last component, even one put in place after the path
  // was checked.
  auto opened = base::fs::open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(base::fs::with_context(opened.error(), "cannot open " + path.string()));
  return verify_open(*opened, path, entry);
}

Status verify_file_at(int dirfd, std::string_view name, const fs::path& path,
                      const model::FileEntry& entry) {
  auto opened = base::fs::open_at(dirfd, name, O_RDONLY);
  if (!opened)
    return std::unexpected(base::fs::with_context(opened.error(), "cannot open " + path.string()));
  return verify_open(*opened, path, entry);
}

Result<Inspection> inspect_tree(const fs::path& parent, const model::Uuid& uuid,
                                std::string_view directory_name, const model::Target& expected,
                                std::span<const std::string> components, const CheckProgress& progress) {
  if (uuid == model::Uuid{}) return refuse("invalid installation identity");
  auto resolved = base::fs::canonical(parent);
  if (!resolved) {
    const std::error_code ec = resolved.error().io_code();
    return std::unexpected(DistributionError::io(ec, "cannot resolve " + parent.string() + ": " + ec.message()));
  }
  const fs::path& canonical = *resolved;
  QEL_TRY_ASSIGN(auto root, checked_path(canonical, directory_name, true));
  // The walk below reads the very directory checked here.
  auto parent_dir = base::fs::open_directory(canonical, true);
  if (!parent_dir) return std::unexpected(base::fs::with_context(parent_dir.error(), "cannot read " + canonical.string()));
  auto root_dir = base::fs::open_directory_at(parent_dir->get(), directory_name);
  if (!root_dir) return std::unexpected(base::fs::with_context(root_dir.error(), "cannot read " + root.string()));
  // The inventory pass holds its own way down, so that the walk reads each directory
  // only as it finds it.
  auto files_root = base::fs::open_directory_at(root_dir->get(), ".");
  if (!files_root) return std::unexpected(base::fs::with_context(files_root.error(), "cannot read " + root.string()));
  base::fs::DirectoryCache files(std::move(*files_root));
  base::fs::DirectoryCache tree(std::move(*root_dir));

  QEL_TRY_ASSIGN(auto marker_bytes, read_checked(files, root, kMarker, kMarkerLimit));
  QEL_TRY_ASSIGN(auto marker, validation::parse_installation(marker_bytes));
  const std::set<std::string_view> expected_ids(components.begin(), components.end());
  const std::set<std::string_view> marked_ids(marker.components.begin(), marker.components.end());
  if (marker.installation_id != model::canonical_uuid(uuid) ||
      marker.provenance != Provenance::TrustedTuf || marked_ids != expected_ids)
    return refuse("installation marker does not match journal intent");

  QEL_TRY_ASSIGN(auto release_bytes, read_checked(files, root, kReleaseCopy, kReleaseLimit));
  if (!base::same_content(release_bytes, expected.size, expected.sha256))
    return std::unexpected(DistributionError::integrity(expected.path));
  QEL_TRY_ASSIGN(auto release, validation::parse_release(release_bytes));
  QEL_TRY(marker.matches_release(release, expected));

  IntegrityReport report;
  std::set<std::string, std::less<>> expected_files;
  std::set<std::string, std::less<>> allowed_directories{".qel-launcher"};
  Checking checking;
  for (const model::Component& component : release.components) {
    if (!expected_ids.contains(component.id)) continue;
    checking.total_files += component.files.size();
    // A validated inventory sums to below 2^53: the components cannot carry it past 2^64.
    for (const model::FileEntry& file : component.files) checking.total_bytes += file.size;
  }
  // A large file is told again as its hashing passes each step, from where it began.
  std::uint64_t began = 0;
  std::uint64_t next_step = 0;
  const std::function<void(std::uint64_t)> hashed = [&](std::uint64_t read) {
    if (read < next_step) return;
    next_step = read + kCheckStep;
    checking.bytes = began + read;
    progress(checking);
  };
  for (const model::Component& component : release.components) {
    if (!expected_ids.contains(component.id)) continue;
    for (const model::FileEntry& file : component.files) {
      began = checking.bytes;
      next_step = kCheckStep;
      if (progress) {
        checking.path = file.path;
        progress(checking);
      }
      ++report.checked_files;
      const Status verified = verify_inventory_file(files, root, file, progress ? hashed : nullptr);
      ++checking.files;
      checking.bytes = began + file.size;
      if (!verified) report.issue(file.path, verified.error());
      for (std::size_t at = file.path.find('/'); at != std::string::npos; at = file.path.find('/', at + 1))
        allowed_directories.emplace(file.path.substr(0, at));
      expected_files.insert(file.path);
    }
  }

  if (progress) {
    checking.path = {};
    progress(checking);
  }

  // Depth first from the root: the most recently found directory is read next. Each
  // is opened from its parent's descriptor without following a link (`tree` holds the
  // way down), so a directory swapped for a link after its check is never read
  // through it, and a deep tree needs no more descriptors than a shallow one.
  std::vector<std::string> stack{""};
  std::uint64_t entries = 0;
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    const fs::path at = dir.empty() ? root : root / dir;
    const auto unreadable = [&at](const base::Error& error) {
      return std::unexpected(base::fs::with_context(error, "cannot read " + at.string()));
    };
    directory_checked_hook(dir);
    auto held = tree.open(dir);
    if (!held) return unreadable(held.error());
    auto listing = base::fs::DirectoryListing::of_held(*held);
    if (!listing) return unreadable(listing.error());
    for (;;) {
      auto entry = listing->next();
      if (!entry) return unreadable(entry.error());
      if (!*entry) break;
      if (++entries > kEntryLimit) return refuse("recovery entry limit exceeded");
      const std::string name((*entry)->name);
      if (!qel::base::valid_utf8(name)) return refuse("non-Unicode recovery path");
      QEL_TRY(validation::relative_path(name));
      const std::string relative = dir.empty() ? name : dir + "/" + name;
      bool directory = (*entry)->kind == base::fs::EntryKind::Directory;
      if ((*entry)->kind == base::fs::EntryKind::Unknown) {
        auto looked = base::fs::status_at(listing->fd(), name);
        if (!looked) return unreadable(looked.error());
        directory = S_ISDIR(looked->st_mode);
      }
      if (directory) {
        if (Status checked = checked_entry(listing->fd(), name, root / relative, relative); !checked) {
          report.issue(relative, checked.error());
        } else if (allowed_directories.contains(relative)) {
          stack.push_back(relative);
        } else {
          report.issue(relative, "unexpected directory");
        }
      } else if (!expected_files.contains(relative) && relative != kMarker && relative != kReleaseCopy) {
        report.issue(relative, "unexpected installed file or link");
      }
    }
  }

  auto binary = checked_path(root, marker.binary_directory, true);
  if (!binary) report.issue(marker.binary_directory, binary.error());
  installation::PublishedInstallation installation{
      root.string(), (root / marker.binary_directory).string(), std::move(marker)};
  return Inspection{std::move(installation), std::move(report)};
}

Result<Inspection> inspect_published(const fs::path& parent, const model::Uuid& uuid,
                                     const model::Target& release,
                                     std::span<const std::string> components) {
  return inspect_tree(parent, uuid, model::canonical_uuid(uuid), release, components);
}

Result<installation::PublishedInstallation> require_clean(Inspection inspection) {
  const IntegrityReport& report = inspection.report;
  if (report.issues.empty()) return std::move(inspection.installation);
  return refuse(report.issues.front().path + ": " + report.issues.front().detail + " (" +
                std::to_string(report.issue_count) + " integrity issues)");
}

Result<installation::PublishedInstallation> verify_published(
    const fs::path& parent, const model::Uuid& uuid, const model::Target& release,
    std::span<const std::string> components) {
  QEL_TRY_ASSIGN(auto inspection, inspect_published(parent, uuid, release, components));
  return require_clean(std::move(inspection));
}

Result<installation::PublishedInstallation> verify_quarantined(
    const fs::path& parent, const model::Uuid& uuid, const model::Target& release,
    std::span<const std::string> components, const CheckProgress& progress) {
  auto inspection = inspect_tree(parent, uuid, ".qel-removed-" + model::canonical_uuid(uuid), release,
                                 components, progress);
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  return require_clean(std::move(*inspection));
}

}  // namespace qel::distribution::recovery
