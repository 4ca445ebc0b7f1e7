/*
 * Walks a folder tree depth first in search of project manifests and returns the projects sorted
 * by manifest path, with diagnostics for what could not be read. An explicit stack holds the
 * folders still to visit, and `list_folder` adds the subfolders of each one that is not itself a
 * project. Depth, entries read per folder, stack size and folders visited are all bounded, so a
 * huge tree cannot keep the walk going.
 */
#include "qel/core/project/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"

namespace qel::core::project {

namespace {

// The root has depth 0 and folders down to depth 4 are listed, so a project at depth 5 is still
// found, but nothing below that level is.
constexpr std::size_t deepest_listed = 4;
constexpr std::array<std::string_view, 5> skipped_names{".git", "Output", "Workspace",
                                                        "AssetCache", "node_modules"};

// A path as diagnostics show it: a folder name below the root may hold any bytes, and
// one that is not UTF-8 must not keep the whole answer from being written.
std::string shown(const std::filesystem::path& path) { return base::repair_utf8(path.native()); }

bool is_project_folder(const std::filesystem::path& folder) {
  const auto st = base::fs::status(folder / manifest_file_name, true);
  return st && S_ISREG(st->st_mode);
}

struct Pending {
  std::filesystem::path path;
  std::size_t depth;
};

// Lists one folder onto the stack. A folder that cannot be opened is a diagnostic;
// an entry that cannot be read or typed fails the walk.
Result<void> list_folder(const Pending& folder, std::vector<Pending>& stack,
                         std::vector<std::string>& diagnostics) {
  auto dir = [&]() -> distribution::Result<base::fs::DirectoryListing> {
    // `O_NOFOLLOW` refuses a folder that was replaced by a symlink after it was listed; the
    // failure becomes a diagnostic and the walk goes on.
    auto fd = base::fs::open_file(folder.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return std::unexpected(fd.error());
    return base::fs::DirectoryListing::of(std::move(*fd));
  }();
  if (!dir) {
    diagnostics.push_back(shown(folder.path) + ": " + dir.error().message());
    return {};
  }
  std::size_t read = 0;
  // Every entry read counts, plain files and skipped names included, so a folder full of files
  // also reaches the bound.
  while (read < discovery_limit && stack.size() < discovery_limit) {
    auto entry = dir->next();
    if (!entry) return std::unexpected(ProjectError(base::fs::at_path(std::move(entry).error(), folder.path)));
    if (!*entry) break;
    const std::string_view name = (*entry)->name;
    ++read;
    bool directory = (*entry)->kind == base::fs::EntryKind::Directory;
    // Some file systems do not give the type with the entry, so it is then asked for by name,
    // relative to the open directory.
    if ((*entry)->kind == base::fs::EntryKind::Unknown) {
      auto st = base::fs::status_at(dir->fd(), name);
      if (!st) return std::unexpected(ProjectError::io_at(st.error().io_code(), folder.path / name));
      directory = S_ISDIR(st->st_mode);
    }
    if (!directory) continue;
    if (std::find(skipped_names.begin(), skipped_names.end(), name) != skipped_names.end())
      continue;
    stack.push_back(Pending{folder.path / name, folder.depth + 1});
  }
  return {};
}

}  // namespace

Result<ProjectDiscovery> discover(const std::filesystem::path& folder) {
  auto resolved = base::fs::canonical(folder);
  if (!resolved) return std::unexpected(ProjectError::io_at(resolved.error().io_code(), folder));
  std::filesystem::path root = std::move(*resolved);

  ProjectDiscovery out;
  std::set<std::string> seen;
  std::vector<Pending> stack;
  std::size_t visited = 1;
  Pending current{std::move(root), 0};
  while (true) {
    // A folder with a manifest is never listed, even when the manifest fails to parse, so projects
    // nested inside another are not reported.
    if (is_project_folder(current.path)) {
      auto manifest = read(current.path);
      if (!manifest) {
        out.diagnostics.push_back(shown(current.path) + ": " + manifest.error().display());
      } else if (seen.insert(manifest->id).second) {
        // For several folders with the same project id, the first one visited is kept. The set
        // holds its own copy of the id, so the manifest can be moved.
        out.projects.push_back(std::move(*manifest));
      }
    } else if (current.depth <= deepest_listed) {
      if (auto listed = list_folder(current, stack, out.diagnostics); !listed)
        return std::unexpected(std::move(listed).error());
    }
    if (stack.empty()) break;
    // Checked only while folders are still waiting, so a tree with exactly the limit's number of
    // folders ends without this message. `visited` starts at 1 for the root.
    if (visited == discovery_limit) {
      out.diagnostics.push_back("Discovery stopped at directory limit (2048)");
      break;
    }
    ++visited;
    current = std::move(stack.back());
    stack.pop_back();
  }
  // Manifest paths are distinct (one manifest per folder), so any sort is stable.
  std::sort(out.projects.begin(), out.projects.end(),
                   [](const ProjectManifest& a, const ProjectManifest& b) {
                     return a.manifest_path < b.manifest_path;
                   });
  return out;
}

}  // namespace qel::core::project
