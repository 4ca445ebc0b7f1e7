// Entries below a held folder: files and folders made new under names no other writer
// picks (written whole, staged and persisted), the listing of a folder, and the
// bounded tree walk that checks and removes a tree.
#include "qel/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/test_hook.hpp"
#include "qel/base/utf8.hpp"

#include "fs_calls.hpp"

namespace qel::base::fs {

using detail::opened;
using detail::retry;
using detail::with_c_name;

Status write_new_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode) {
  auto file = open_at(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!file) return std::unexpected(file.error());
  QEL_TRY(write_all(file->get(), bytes));
  if (retry([&] { return ::fsync(file->get()); }) != 0) return std::unexpected(io_error(errno));
  QEL_TRY(close(*file));
  return {};
}

Result<std::string> random_name(std::string_view prefix) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return std::unexpected(io_error(errno));
  std::string name(prefix);
  for (unsigned char c : random) name += alphabet[c % (sizeof alphabet - 1)];
  return name;
}

namespace {

// Calls `make` with fresh random names until one is not taken (EEXIST draws again,
// any other failure ends it); the name made.
template <class Make>
Result<std::string> with_random_name(std::string_view prefix, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = random_name(prefix);
    if (!name) return std::unexpected(name.error());
    auto made = make(*name);
    if (made) return std::move(*name);
    if (made.error().io_code() != std::errc::file_exists) return std::unexpected(made.error());
  }
  return std::unexpected(io_error(EEXIST));
}

}  // namespace

Result<std::string> make_random_directory_at(int dirfd, std::string_view prefix, mode_t mode) {
  return with_random_name(prefix, [&](const std::string& name) { return make_directory_at(dirfd, name, mode); });
}

Result<std::string> make_random_private_directory_at(int dirfd, std::string_view prefix) {
  return with_random_name(prefix,
                          [&](const std::string& name) { return make_private_directory_at(dirfd, name); });
}

Result<StagedFile> StagedFile::stage(int dirfd, std::string_view prefix, std::string_view bytes, mode_t mode,
                                     bool exact) {
  auto dir = opened(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(dir.error());
  std::optional<Fd> file;
  auto name = with_random_name(prefix, [&](const std::string& candidate) -> Status {
    auto opened_file = open_at(dir->get(), candidate, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!opened_file) return std::unexpected(opened_file.error());
    file.emplace(std::move(*opened_file));
    return {};
  });
  if (!name) return std::unexpected(name.error());
  // From here the file is ours: the owner removes it on every failure.
  StagedFile staged(std::move(*dir), std::move(*name));
  if (exact && ::fchmod(file->get(), mode) != 0) return std::unexpected(io_error(errno));
  QEL_TRY(write_all(file->get(), bytes));
  if (retry([&] { return ::fsync(file->get()); }) != 0) return std::unexpected(io_error(errno));
  QEL_TRY(close(*file));
  return staged;
}

Result<StagedFile> StagedFile::create(int dirfd, std::string_view prefix, std::string_view bytes, mode_t mode) {
  return stage(dirfd, prefix, bytes, mode, false);
}

Result<StagedFile> StagedFile::create_with_exact_mode(int dirfd, std::string_view prefix, std::string_view bytes,
                                                      mode_t mode) {
  return stage(dirfd, prefix, bytes, mode, true);
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& dir, std::string_view prefix,
                                      std::string_view bytes, mode_t mode) {
  auto held = open_directory(dir);
  if (!held) return std::unexpected(held.error());
  return stage(held->get(), prefix, bytes, mode, false);
}

Result<StagedFile> StagedFile::create_with_exact_mode(const std::filesystem::path& dir, std::string_view prefix,
                                                      std::string_view bytes, mode_t mode) {
  auto held = open_directory(dir);
  if (!held) return std::unexpected(held.error());
  return stage(held->get(), prefix, bytes, mode, true);
}

Status StagedFile::persisted(int renamed, std::string_view name) {
  if (renamed != 0) return std::unexpected(io_error(errno));
  pending_ = false;
  sync_directory_after_rename(dir_.get(), name);
  return {};
}

Status StagedFile::persist_noreplace(std::string_view name) {
  if (!pending_) return std::unexpected(io_error(ENOENT));
  const std::string target(name);
  return persisted(::renameat2(dir_.get(), name_.c_str(), dir_.get(), target.c_str(), RENAME_NOREPLACE), name);
}

Status StagedFile::persist_replace(std::string_view name) {
  if (!pending_) return std::unexpected(io_error(ENOENT));
  const std::string target(name);
  return persisted(::renameat(dir_.get(), name_.c_str(), dir_.get(), target.c_str()), name);
}

void StagedFile::discard() {
  if (std::exchange(pending_, false)) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

struct DirectoryListing::Stream {
  DIR* dir = nullptr;
  ~Stream() {
    if (dir != nullptr) ::closedir(dir);
  }
};

namespace {

EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_UNKNOWN:
      return EntryKind::Unknown;
    case DT_REG:
      return EntryKind::Regular;
    case DT_DIR:
      return EntryKind::Directory;
    case DT_LNK:
      return EntryKind::Link;
    default:
      return EntryKind::Other;
  }
}

}  // namespace

DirectoryListing::DirectoryListing(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
DirectoryListing::DirectoryListing(DirectoryListing&&) noexcept = default;
DirectoryListing& DirectoryListing::operator=(DirectoryListing&&) noexcept = default;
DirectoryListing::~DirectoryListing() = default;

Result<DirectoryListing> DirectoryListing::of(Fd dir) {
  auto stream = std::make_unique<Stream>();
  stream->dir = ::fdopendir(dir.get());
  if (stream->dir == nullptr) return std::unexpected(io_error(errno));
  dir.release();  // the stream closes it
  // A duplicate shares its read position with the descriptor it copies, which may
  // have been read already.
  ::rewinddir(stream->dir);
  return DirectoryListing(std::move(stream));
}

Result<DirectoryListing> DirectoryListing::of_held(int dirfd) {
  auto copy = opened(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(copy.error());
  return of(std::move(*copy));
}

Result<std::optional<DirectoryEntry>> DirectoryListing::next() {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream_->dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_error(errno));
      return std::optional<DirectoryEntry>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<DirectoryEntry>(DirectoryEntry{name, kind_of(entry->d_type)});
  }
}

int DirectoryListing::fd() const {
  return ::dirfd(stream_->dir);
}

namespace {

Result<struct statx> statx_at(int dirfd, const char* name, int flags) {
  struct statx x {};
  // AT_NO_AUTOMOUNT: looking at an automount point does not mount anything there.
  if (retry([&] {
        return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                       STATX_BASIC_STATS | STATX_MNT_ID, &x);
      }) != 0)
    return std::unexpected(io_error(errno));
  return x;
}

struct stat status_of(const struct statx& x) {
  struct stat st {};
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_nlink = x.stx_nlink;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st.st_size = static_cast<off_t>(x.stx_size);
  st.st_blksize = static_cast<blksize_t>(x.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
  return st;
}

// How many directories a walk of a tree keeps open at once (`remove_tree_at`).
constexpr std::size_t kWalkOpenLevels = 32;

// A directory of the tree being walked: how it was reached and which directory it is,
// so that it can be opened again after it was closed to make room.
struct WalkLevel {
  std::string name;  // inside the level above, or inside the walk's own directory
  std::filesystem::path shown;
  dev_t device = 0;
  ino_t inode = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> listing{nullptr, ::closedir};
  long position = 0;  // where the listing stood when it was closed
};

TestHook<const std::filesystem::path&> walk_reopen_hook{"fs.tree_walk_reopen"};

// What a walk does with the tree it goes over.
enum class WalkAction : std::uint8_t {
  Look,               // refuses the first mount point, changes nothing
  Remove,             // the same look, then each entry removed once what is below it is gone
  Flush,              // each regular file, then each directory after what is below it
  FlushDirectories,   // each directory after what is below it
};

// Goes over a tree depth first, every step from the held descriptor of the directory
// above it and never through a link, keeping at most `kWalkOpenLevels` directories
// open whatever the depth. The open levels are always the deepest ones; a level closed
// to make room is opened again, from the walk's own directory down by name, when the
// walk climbs back to it, and each directory on the way must be the one first entered
// (device and inode), so that one swapped in meanwhile is refused rather than walked.
class TreeWalk {
 public:
  TreeWalk(int dirfd, WalkAction action)
      : top_(dirfd), remove_(action == WalkAction::Remove),
        flush_(action == WalkAction::Flush || action == WalkAction::FlushDirectories),
        flush_files_(action == WalkAction::Flush) {}

  // Goes over `name` inside the walk's directory and everything below it, refusing the
  // first mount point it meets; with `remove`, removes each entry once what is below it
  // is gone. A listing is read while its entries are removed. A flush does not refuse
  // a mount met below `name`: it leaves it out, as what is attached there is not the
  // tree's.
  Status run(std::string_view name, const std::filesystem::path& shown) {
    auto looked = removal_status_at(top_, name);
    if (!looked) return std::unexpected(looked.error());
    if (looked->mount_point && !flush_) return std::unexpected(mount_point_refusal(shown));
    if (!S_ISDIR(looked->status.st_mode)) {
      if (remove_) return remove_at(top_, name);
      if (flush_files_ && S_ISREG(looked->status.st_mode)) return flush_file(top_, name, shown);
      return {};
    }
    QEL_TRY(enter(std::string(name), shown, looked->status));
    while (!levels_.empty()) {
      if (!levels_.back().listing) QEL_TRY(reopen());
      WalkLevel& level = levels_.back();
      errno = 0;
      const dirent* entry = ::readdir(level.listing.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(io_error(errno));
        QEL_TRY(leave());
        continue;
      }
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      const int fd = ::dirfd(level.listing.get());
      auto child = removal_status_at(fd, entry_name);
      if (!child) return std::unexpected(child.error());
      std::filesystem::path child_shown = level.shown / std::string(entry_name);
      if (child->mount_point) {
        if (flush_) continue;
        return std::unexpected(mount_point_refusal(child_shown));
      }
      if (!S_ISDIR(child->status.st_mode)) {
        if (remove_) QEL_TRY(remove_at(fd, entry_name));
        if (flush_files_ && S_ISREG(child->status.st_mode)) QEL_TRY(flush_file(fd, entry_name, child_shown));
        continue;
      }
      QEL_TRY(enter(std::string(entry_name), std::move(child_shown), child->status));
    }
    return {};
  }

 private:
  int parent_fd() const { return levels_.empty() ? top_ : ::dirfd(levels_.back().listing.get()); }

  // Opens `name` inside the deepest level as a new deepest level; it must be the
  // directory `looked` at.
  Status enter(std::string name, std::filesystem::path shown, const struct stat& looked) {
    if (open_ == kWalkOpenLevels) close_shallowest();
    // O_NOFOLLOW: a directory swapped for a link since the look fails here instead of
    // being entered.
    auto dir = open_directory_at(parent_fd(), name);
    if (!dir) return std::unexpected(dir.error());
    QEL_TRY(expect_same(dir->get(), looked.st_dev, looked.st_ino, shown));
    WalkLevel& level = levels_.emplace_back();
    level.name = std::move(name);
    level.shown = std::move(shown);
    level.device = looked.st_dev;
    level.inode = looked.st_ino;
    return list(level, std::move(*dir));
  }

  // Done with the deepest level: flushes it when flushing, closes it and, when
  // removing, removes it from the level above, opened again if it was closed.
  Status leave() {
    if (flush_) {
      if (auto synced = sync_directory(::dirfd(levels_.back().listing.get())); !synced)
        return std::unexpected(
            with_context(synced.error(), "cannot flush directory " + repair_utf8(levels_.back().shown.native())));
    }
    const std::string name = std::move(levels_.back().name);
    levels_.pop_back();
    --open_;
    if (!remove_) return {};
    if (!levels_.empty() && !levels_.back().listing) QEL_TRY(reopen());
    return remove_at(parent_fd(), name, /*directory=*/true);
  }

  // Opens the deepest level again, and the levels above it that fit beside it, from
  // the walk's own directory down: nothing is open above a closed deepest level.
  Status reopen() {
    const std::size_t keep_from = levels_.size() > kWalkOpenLevels ? levels_.size() - kWalkOpenLevels : 0;
    walk_reopen_hook(levels_.back().shown);
    Fd passed;  // a level on the way that stays closed
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      WalkLevel& level = levels_[i];
      if (level.listing) continue;
      const int base = i == 0 ? top_ : (levels_[i - 1].listing ? ::dirfd(levels_[i - 1].listing.get()) : passed.get());
      auto dir = open_directory_at(base, level.name, /*path_only=*/i < keep_from);
      if (!dir) return std::unexpected(dir.error());
      QEL_TRY(expect_same(dir->get(), level.device, level.inode, level.shown));
      if (i < keep_from) {
        passed = std::move(*dir);
        continue;
      }
      QEL_TRY(list(level, std::move(*dir)));
      // A removal lists again from the start, its removed entries gone; a look goes on
      // after the entry it was in.
      if (!remove_) ::seekdir(level.listing.get(), level.position);
    }
    return {};
  }

  void close_shallowest() {
    for (WalkLevel& level : levels_) {
      if (!level.listing) continue;
      level.position = ::telldir(level.listing.get());
      level.listing.reset();
      --open_;
      return;
    }
  }

  Status list(WalkLevel& level, Fd dir) {
    level.listing.reset(::fdopendir(dir.get()));
    if (!level.listing) return std::unexpected(io_error(errno));
    dir.release();  // the listing closes it
    ++open_;
    return {};
  }

  // A regular file's data and metadata to stable storage. Opened without blocking, as
  // a FIFO swapped in since the look must not hang the walk, and for writing only
  // where its owner may not read it.
  static Status flush_file(int dirfd, std::string_view name, const std::filesystem::path& shown) {
    auto file = open_at(dirfd, name, O_RDONLY | O_NONBLOCK);
    if (!file && file.error().io_code() == std::errc::permission_denied)
      file = open_at(dirfd, name, O_WRONLY | O_NONBLOCK);
    Status synced = file ? sync_file(file->get()) : Status(std::unexpected(file.error()));
    if (!synced) return std::unexpected(with_context(synced.error(), "cannot flush " + repair_utf8(shown.native())));
    return {};
  }

  static Status expect_same(int fd, dev_t device, ino_t inode, const std::filesystem::path& shown) {
    QEL_TRY_ASSIGN(const struct stat st, status(fd));
    if (st.st_dev != device || st.st_ino != inode)
      return std::unexpected(Error::refused("directory replaced during the walk: " + repair_utf8(shown.native())));
    return {};
  }

  int top_;
  bool remove_;
  bool flush_;
  bool flush_files_;
  std::vector<WalkLevel> levels_;
  std::size_t open_ = 0;
};

Status walk_tree(int dirfd, std::string_view name, const std::filesystem::path& shown, WalkAction action) {
  return TreeWalk(dirfd, action).run(name, shown);
}

std::filesystem::path shown_as(std::string_view name, const std::filesystem::path& shown) {
  return shown.empty() ? std::filesystem::path(std::string(name)) : shown;
}

}  // namespace

Result<RemovalStatus> removal_status_at(int dirfd, std::string_view name) {
  auto entry = with_c_name(name, [&](const char* n) { return statx_at(dirfd, n, 0); });
  if (!entry) return std::unexpected(entry.error());
  RemovalStatus looked{status_of(*entry), false};
  if ((entry->stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    looked.mount_point = (entry->stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return looked;
  }
  // A kernel that does not mark the root of a mount: a mount other than the
  // directory's own, told by its number or, where there is none, by its device.
  auto parent = statx_at(dirfd, "", AT_EMPTY_PATH);
  if (!parent) return std::unexpected(parent.error());
  if ((entry->stx_mask & parent->stx_mask & STATX_MNT_ID) != 0) {
    looked.mount_point = entry->stx_mnt_id != parent->stx_mnt_id;
  } else {
    looked.mount_point = entry->stx_dev_major != parent->stx_dev_major ||
                         entry->stx_dev_minor != parent->stx_dev_minor;
  }
  return looked;
}

Error mount_point_refusal(const std::filesystem::path& path) {
  return Error::refused("mount point inside the tree to remove: " + repair_utf8(path.native()));
}

Status check_removable_tree_at(int dirfd, std::string_view name,
                               const std::filesystem::path& shown) {
  return walk_tree(dirfd, name, shown_as(name, shown), WalkAction::Look);
}

Status remove_tree_at(int dirfd, std::string_view name, const std::filesystem::path& shown) {
  const std::filesystem::path path = shown_as(name, shown);
  QEL_TRY(walk_tree(dirfd, name, path, WalkAction::Look));
  return walk_tree(dirfd, name, path, WalkAction::Remove);
}

Status sync_tree_at(int dirfd, std::string_view name, TreeFlush what, const std::filesystem::path& shown) {
  return walk_tree(dirfd, name, shown_as(name, shown),
                   what == TreeFlush::Directories ? WalkAction::FlushDirectories : WalkAction::Flush);
}

}  // namespace qel::base::fs
