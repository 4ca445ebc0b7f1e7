/*
 * Opens and reads files of local plugin trees without following links on the way. open_parent
 * walks down from "/", holding one directory open at a time; open_regular and read_regular then
 * reach the file by its bare name below that directory, the latter starting from a directory cache
 * where it can. Failures that point to a link or a wrong file type are turned into messages naming
 * the path, and others are passed on as they are.
 */
#include "file.hpp"
#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>


namespace qel::distribution::plugin::local::detail {

namespace {


DistributionError wrong_type(const std::filesystem::path& path) {
  return invalid("unexpected local plugin path type: " + path.string());
}

// The parent directory of an absolute `path` that `inspect_path` has checked, opened
// from "/" one component at a time below the descriptor of the one before, never
// through a link: a link swapped in for a checked ancestor since is refused instead of
// followed ("plugin path crosses a link or non-directory: {ancestor}").
Result<base::fs::Fd> open_parent(const std::filesystem::path& path) {
  auto dir = base::fs::open_directory("/", true);
  if (!dir) return std::unexpected(std::move(dir).error());
  // Kept for the message alone; the opening goes through descriptors.
  std::filesystem::path walked = "/";
  // For "/srv/plugins/a.json" the parts are "srv" and "plugins"; the file name is left to the
  // caller.
  for (const auto& part : path.parent_path().relative_path()) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    auto next = base::fs::open_directory_at(dir->get(), part.native(), true);
    if (!next) {
      // A missing or unreadable directory keeps its own error, so it is not mistaken for a link.
      const std::error_code code = next.error().io_code();
      if (code == std::errc::not_a_directory || code == std::errc::too_many_symbolic_link_levels)
        return std::unexpected(invalid("plugin path crosses a link or non-directory: " + walked.string()));
      return std::unexpected(std::move(next).error());
    }
    // The new directory was opened relative to the old one, so the old one can be let go only now.
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

Result<base::fs::Fd> open_regular(const std::filesystem::path& path) {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(std::move(parent).error());
  auto file = base::fs::open_at(parent->get(), path.filename().native(), O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error().io_code() == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(wrong_type(path));
    return std::unexpected(std::move(file).error());
  }
  // Asked of the open descriptor and not of the path, so the type belongs to the very file that is
  // handed out.
  QEL_TRY_ASSIGN(const struct stat st, base::fs::status(file->get()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(wrong_type(path));
  return file;
}

// "/srv/./plugins/a.json" gives "srv/plugins", and "/a.json" gives an empty string, which is a
// valid answer and not the same as none. A ".." is not folded away, since behind a link it may
// lead elsewhere than the text suggests.
std::optional<std::string> relative_parent(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::string relative;
  for (const auto& part : path.parent_path().relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += part.native();
  }
  return relative;
}

Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit) {
  return read_regular(path, limit, nullptr);
}

Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit,
                                 base::fs::DirectoryCache* opened) {
  // The parent relative to "/", in the cache's own "/"-separated form.
  std::optional<int> cached;
  // The descriptor found here stays the cache's own and is merely borrowed for the read. A failure
  // is not reported, as the walk below covers it.
  if (opened != nullptr)
    if (const auto relative = relative_parent(path))
      if (auto fd = opened->open(*relative)) cached = *fd;
  // Owns the directory in the other case and keeps it open until the read is done.
  std::optional<base::fs::Fd> walked;
  if (!cached) {
    auto parent = open_parent(path);
    if (!parent) return std::unexpected(std::move(parent).error());
    walked.emplace(std::move(*parent));
  }
  auto bytes =
      base::fs::read_capped_at(cached ? *cached : walked->get(), path.filename().native(), limit);
  if (!bytes) {
    // Codes not listed here fall through to the return below with their original error.
    const std::error_code code = bytes.error().io_code();
    if (code == std::errc::file_too_large)
      return std::unexpected(invalid("metadata file exceeds limit: " + path.string()));
    if (code == std::errc::too_many_symbolic_link_levels || code == std::errc::invalid_argument)
      return std::unexpected(wrong_type(path));
  }
  return bytes;
}

Result<std::uint64_t> file_size(int fd) {
  QEL_TRY_ASSIGN(const struct stat st, base::fs::status(fd));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace qel::distribution::plugin::local::detail
