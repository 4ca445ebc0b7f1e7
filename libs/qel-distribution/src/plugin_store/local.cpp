/*
 * Checks that a local plugin path is absolute, crosses no link among its ancestors, and ends in
 * the expected kind of entry, then reads files or compares their bytes with a target. The
 * inspect_path overloads share one walk that descends from "/" by directory descriptors. Callers
 * handling many paths pass a CheckedDirectories, which remembers directories already passed and
 * keeps a cache of open ones, so later walks start lower down. The read_bounded overloads inspect
 * first and read only if that succeeds.
 */
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/distribution/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "file.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/digest.hpp"

namespace qel::distribution::plugin::local {

namespace {

// A status describing a link itself is neither a directory nor a regular file, so it is refused
// whichever kind is asked for.
Status expect_type(const struct stat& st, bool directory, const std::filesystem::path& path) {
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return std::unexpected(invalid("unexpected local plugin path type: " + path.string()));
  return {};
}

// The ancestors are looked at from the top down, each from the held directory above
// it and never through a link, so that what is examined is the very way to `path`.
Status inspect(const std::filesystem::path& path, bool directory, CheckedDirectories* checked) {
  const auto refused = [&] { return std::unexpected(invalid("invalid local plugin path: " + path.string())); };
  if (!path.is_absolute()) return refused();
  std::vector<std::string> components;
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    // Dropping empty and "." parts gives each directory one spelling: "/a/./b/" becomes "a", "b",
    // and the remembered strings compare equal.
    if (name.empty() || name == ".") continue;
    if (name == "..") return refused();
    components.push_back(name);
  }
  if (components.empty()) {
    QEL_TRY_ASSIGN(const struct stat st, base::fs::status(path, false));
    return expect_type(st, directory, path);
  }
  // "/" itself is not examined.
  std::vector<std::string> ancestors;
  std::string prefix;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    prefix += "/" + components[i];
    ancestors.push_back(prefix);
  }
  // An ancestor already found a directory had its own ancestors examined with it: the
  // look goes on below the deepest one, from the walk's own way down to it.
  std::size_t examined = 0;
  if (checked != nullptr)
    for (std::size_t i = ancestors.size(); i > 0 && examined == 0; --i)
      if (checked->contains(ancestors[i - 1])) examined = i;
  // `at` is only borrowed, from `held` or from the cache, so `held` must outlive each use of it.
  base::fs::Fd held;
  int at = -1;
  if (base::fs::DirectoryCache* opened = checked != nullptr ? checked->opened() : nullptr) {
    // For "/a/b/c/p" with "/a/b" remembered, `examined` is 2: the cache opens "a/b", without the
    // leading slash, and the loop below starts at "c".
    const std::string_view below = examined == 0 ? std::string_view() : std::string_view(ancestors[examined - 1]);
    QEL_TRY_ASSIGN(at, opened->open(below.empty() ? below : below.substr(1)));
  } else {
    QEL_TRY_ASSIGN(held, base::fs::open_directory("/", true));
    at = held.get();
  }
  for (std::size_t i = examined; i < ancestors.size(); ++i) {
    QEL_TRY_ASSIGN(const struct stat st, base::fs::status_at(at, components[i]));
    if (!S_ISDIR(st.st_mode)) {
      // A file on the way further down leaves the path naming no directory.
      if (!S_ISLNK(st.st_mode) && i + 1 < ancestors.size()) return std::unexpected(base::fs::io_error(ENOTDIR));
      return std::unexpected(invalid("plugin path crosses a link or non-directory: " + ancestors[i]));
    }
    QEL_TRY_ASSIGN(held, base::fs::open_directory_at(at, components[i], true));
    at = held.get();
  }
  // Recorded only once the whole chain has passed; a failure above leaves the set unchanged. The
  // ancestors stay recorded even if the last component then fails.
  if (checked != nullptr)
    for (std::size_t i = examined; i < ancestors.size(); ++i) checked->add(ancestors[i]);
  QEL_TRY_ASSIGN(const struct stat st, base::fs::status_at(at, components.back()));
  QEL_TRY(expect_type(st, directory, path));
  // `prefix` now holds the deepest ancestor, or nothing for "/x". Files are not recorded, since
  // the set answers only for directories.
  if (checked != nullptr && directory) checked->add(prefix + "/" + components.back());
  return {};
}

}  // namespace

CheckedDirectories::CheckedDirectories() = default;
CheckedDirectories::~CheckedDirectories() = default;

// The open is tried once and a failure is remembered as null. inspect then opens "/" itself, so
// the error surfaces there.
base::fs::DirectoryCache* CheckedDirectories::opened() {
  if (!tried_) {
    tried_ = true;
    if (auto root = base::fs::open_directory("/", true))
      opened_ = std::make_unique<base::fs::DirectoryCache>(std::move(*root));
  }
  return opened_.get();
}

bool CheckedDirectories::contains(const std::string& directory) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), directory);
}

// Keeps `sorted_` ascending and free of duplicates, which the binary search in contains relies on.
void CheckedDirectories::add(std::string directory) {
  const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), directory);
  if (at == sorted_.end() || *at != directory) sorted_.insert(at, std::move(directory));
}

Status inspect_path(const std::filesystem::path& path, bool directory) { return inspect(path, directory, nullptr); }

// Looks at the one entry below `dirfd`, not at its ancestors; `path` serves only the error
// message.
Status inspect_entry_at(int dirfd, std::string_view name, bool directory,
                        const std::filesystem::path& path) {
  auto st = base::fs::status_at(dirfd, name);
  if (!st) return std::unexpected(std::move(st).error());
  return expect_type(*st, directory, path);
}

Status inspect_path(const std::filesystem::path& path, bool directory, CheckedDirectories& checked) {
  return inspect(path, directory, &checked);
}

Result<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  QEL_TRY(inspect_path(path, false));
  return detail::read_regular(path, limit);
}

Result<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit,
                                 CheckedDirectories& checked) {
  QEL_TRY(inspect_path(path, false, checked));
  return detail::read_regular(path, limit, checked.opened());
}

Result<std::string> read_plugin_project_document(const std::filesystem::path& path) {
  return read_bounded(path, kProjectDocumentLimit);
}

// Size and SHA-256 both go into the comparison, and a mismatch is reported under the target's own
// path.
Status verify_target_bytes(const distribution::model::Target& target, std::string_view bytes) {
  if (!base::same_content(bytes, target.size, target.sha256))
    return std::unexpected(DistributionError::integrity(target.path));
  return {};
}

}  // namespace qel::distribution::plugin::local
