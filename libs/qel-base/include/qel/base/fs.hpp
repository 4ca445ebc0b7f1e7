// The file-system layer: descriptors, walking below a held directory, listing one,
// capped reads, atomic replacement, renames, making directories with their missing
// parents, resolving a path, walking and removing trees, and the one advisory lock
// type. Outside a child process between fork and exec, no other code calls the
// operating system's file functions.
//
// Every descriptor is opened O_CLOEXEC, so no child process inherits one. The `_at`
// forms never follow a symbolic link in the last component (O_NOFOLLOW), so code that
// walks below a directory it holds cannot be led elsewhere. A mode given to a call
// that creates applies before the process's umask, as open(2) and mkdir(2) apply it;
// only a call whose name says "exact" or "private" sets the bits as given. Every failure is
// an `IoError` carrying the operating system's `errno` as its code and its text
// (only `directory` and the removal of a tree also refuse, as a `Refusal`, what they
// find); a call interrupted by a signal is retried. A change made by a rename (or a
// removal) is reported made even when flushing its directory fails afterwards: that
// failure is told as a warning (`sync_directory_after_rename`,
// `sync_directory_after_removal`, qel/base/warnings.hpp). Nothing here blocks on a lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::base::fs {

// The I/O error of an `errno` value, with the system's text for it.
IoError io_error(int code);

// The text of an operating-system failure on `path`: the system's text for `code`,
// then ": " and the path, its bytes that are not UTF-8 replaced so that the text
// stays printable. Every module words the I/O failures that concern a file so
// (`IoError::at`).
std::string io_text(std::error_code code, const std::filesystem::path& path);

// An owning file descriptor: closed when destroyed or reset; moves, never copies.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// A directory, O_DIRECTORY | O_CLOEXEC, read-only; with `path_only`, O_PATH as well
// (enough to anchor `_at` calls, not to list the directory). Links are followed.
Result<Fd> open_directory(const std::filesystem::path& path, bool path_only = false);

// Closes `fd` now and reports what the close says (some file systems report a write
// that failed only here); the descriptor is gone either way.
Status close(Fd& fd);

// A second descriptor of what `fd` is open as, O_CLOEXEC (F_DUPFD_CLOEXEC), numbered
// `lowest` or above: the two share one offset.
Result<Fd> duplicate(int fd, int lowest = 0);

// `name` inside `dirfd` with `flags` and, when it creates, `mode`; always O_CLOEXEC |
// O_NOFOLLOW.
Result<Fd> open_at(int dirfd, std::string_view name, int flags, mode_t mode = 0);

// The directory `name` inside `dirfd`, never through a link.
Result<Fd> open_directory_at(int dirfd, std::string_view name, bool path_only = false);

// `path` with `flags` and, when it creates, `mode`; always O_CLOEXEC. Links are
// followed, as by every path form here, unless `flags` holds O_NOFOLLOW.
Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The status of `name` inside `dirfd`, of a link itself rather than what it points at.
Result<struct stat> status_at(int dirfd, std::string_view name);

// When `name` inside `dirfd` (a link itself) was made and last changed, and its type:
// `born` is empty where the file system keeps no birth time.
struct FileTimes {
  mode_t mode = 0;
  std::optional<struct statx_timestamp> born;
  struct statx_timestamp changed {};
};
Result<FileTimes> times_at(int dirfd, std::string_view name);

// The status of the file open as `fd` (fstat).
Result<struct stat> status(int fd);
// The status of `path`, following links when `follow` (stat, else lstat). Any failure,
// absence included, is the `errno` it left: a caller that tells absence apart looks at
// the code (`absent`), or asks `status_if_present`.
Result<struct stat> status(const std::filesystem::path& path, bool follow);

// Reads at most `size` bytes from the current offset of `fd` into `buffer`: the count
// read, 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);
// Reads at most `size` bytes at `offset` of `fd` into `buffer`, leaving the file's own
// offset where it was (pread): the count read, 0 at the end of the file or past it.
Result<std::size_t> read_some_at(int fd, std::uint64_t offset, char* buffer, std::size_t size);
// Moves the offset of `fd` to `offset` from the start of the file (lseek SEEK_SET).
Status seek(int fd, std::uint64_t offset);

// Removes the entry `name` inside `dirfd`: a link itself, never what it points at;
// with `directory`, an empty directory (rmdir), else anything but a directory.
Status remove_at(int dirfd, std::string_view name, bool directory = false);

// True when `path` is a directory and false when nothing is there, looking at a link
// in the last component itself. Any other entry, a link included, is refused as
// `Error::refused` "not a normal directory: {path}" (the path's bytes as
// they are); a failure to look is `Io`.
Result<bool> directory(const std::filesystem::path& path);

// True when a failed look at a path says that nothing is there: ENOENT, or ENOTDIR
// where a component on the way is not a directory. Any other failure (a search that
// is denied, a loop of links, an I/O error) says nothing either way, so a caller that
// decides what to keep does not take it for absence.
bool absent(std::error_code code);
bool absent(int code);

// True when a lock taken without waiting failed because another holder has it
// (EWOULDBLOCK, which is EAGAIN here): contention, as opposed to a lock file that
// could not be opened or a lock the system could not give.
bool held_elsewhere(std::error_code code);

// The failure of a lock taken without waiting, told with what holds it where the
// caller knows: a lock `held_elsewhere` keeps its code, so that it is still answered
// as busy, and gets " (held by {holder})" after its text; any other failure is passed
// on as it is. Since only its own user may open the launcher's lock files, the holder
// is another operation of that user's.
Error naming_holder(Error error, std::string_view holder);

// The failure `error` of a call on `path`: an I/O error gets the path after its text
// (`IoError::at`), its code kept; any other failure is passed on as it is.
Error at_path(Error error, const std::filesystem::path& path);

// The status of `path`, following links when `follow`; `std::nullopt` when it is
// `absent`. Any other failure is `IoError::at` on `path`.
Result<std::optional<struct stat>> status_if_present(const std::filesystem::path& path, bool follow);

// The absolute path of `path` with every link on the way resolved and no "." or ".."
// left (realpath); every component must exist. A failure is `IoError::at` on `path`.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// The text of the link `path` itself (readlink), whatever it names. A failure is
// `IoError::at` on `path`.
Result<std::filesystem::path> link_text(const std::filesystem::path& path);

// The process's working directory (getcwd), however long its path.
Result<std::filesystem::path> working_directory();

// Sets the permission bits of the file open as `fd` to exactly `mode` (fchmod).
Status set_exact_mode(int fd, mode_t mode);

// Takes every permission of the group and of others from the directory or file at
// `path` (links followed), so that only its owner may reach what it holds; the owner's
// bits, set-id and sticky bits stay, and one that grants the others nothing is left
// untouched. A failure is `IoError::at` on `path`.
Status narrow_to_owner(const std::filesystem::path& path);

// Sets when the file open as `fd` was last read and changed (futimens: UTIME_NOW and
// UTIME_OMIT as there).
Status set_times(int fd, const struct timespec (&times)[2]);

// What a directory listing says an entry is, without looking at the entry itself:
// `Unknown` where the file system does not say, and the caller looks (`status_at`) if
// it must know.
enum class EntryKind : std::uint8_t { Unknown, Regular, Directory, Link, Other };

struct DirectoryEntry {
  // The name's bytes as the directory holds them (not always UTF-8); valid until the
  // listing's next `next`.
  std::string_view name;
  EntryKind kind = EntryKind::Unknown;
};

// The entries of one directory, "." and ".." left out, read one at a time in the order
// the directory gives them, so that a caller may stop early or look at each before
// reading on. A failed read is `Io` and not the end: a caller that carries on calls
// `next` again, which reads on. The descriptor stays open while the listing lives.
class DirectoryListing {
 public:
  // Lists the directory open as `dir` from its first entry; the listing owns it.
  static Result<DirectoryListing> of(Fd dir);
  // Lists the directory open as `dirfd` from its first entry through a duplicate, so
  // that the caller keeps its descriptor. The two share one read position: the caller
  // does not read the directory through its own while the listing lives.
  static Result<DirectoryListing> of_held(int dirfd);

  DirectoryListing(DirectoryListing&&) noexcept;
  DirectoryListing& operator=(DirectoryListing&&) noexcept;
  ~DirectoryListing();

  // The next entry, or `std::nullopt` after the last.
  Result<std::optional<DirectoryEntry>> next();
  // The listed directory, to look at or remove entries relative to it.
  int fd() const;

 private:
  struct Stream;
  explicit DirectoryListing(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;
};

// Creates the directory `name` inside `dirfd` (mkdirat does not follow a link in the
// last component: an existing link there fails with EEXIST), then flushes `dirfd`, so
// that what is written into the new folder cannot outlive its entry in a crash; a
// failed flush fails the call, the folder made.
Status make_directory_at(int dirfd, std::string_view name, mode_t mode);

// What the launcher keeps for itself (its registry, locks, logs, caches and the folders
// that hold them) is its user's alone: no other account may read it, nor open a lock
// file to hold its lock. Its own folders are made with exactly
// `private_directory_mode`, whatever the umask: a umask narrows what mkdir is given
// but can never widen it, so each folder made is set to the mode after it is made.
// Its own files are created with `private_file_mode`, which a umask can only narrow.
inline constexpr mode_t private_directory_mode = 0700;
inline constexpr mode_t private_file_mode = 0600;

// `make_directory_at` for a folder of the launcher's own: made, then set to exactly
// `private_directory_mode` (as `make_private_directories` sets one).
Status make_private_directory_at(int dirfd, std::string_view name);

// Makes the directory at `path` and every missing one on the way, each with `mode`
// before the umask and each flushed in its parent as `make_directory_at` does; links
// on the way are followed, as by every path form here, and an existing directory is
// kept. A component that exists but is not a directory fails
// with ENOTDIR (EEXIST where it is a dangling link), any other failure with what the
// making left; each is `IoError::at` on `path`.
Status make_directories(const std::filesystem::path& path, mode_t mode);
// The same for the launcher's own folders: each directory made, the missing parents
// included, is set to exactly `private_directory_mode` (but on a file system that
// keeps no modes and refuses every change with EPERM, as FAT does, where it stays as
// the mount gives it); an existing one is kept as it is (`narrow_to_owner` narrows one
// that is there).
Status make_private_directories(const std::filesystem::path& path);
// The same for the "/"-separated `relative` path below `dirfd`, component by component
// through its parent and never through a link (a link on the way fails with ENOTDIR,
// and a ".." component, which would leave `dirfd`, with EINVAL); the directory made or
// found, opened read-only. A failure is `IoError::at` on `relative`.
Result<Fd> make_directories_at(int dirfd, std::string_view relative, mode_t mode);

// The whole content of a regular file of at most `cap` bytes; links are followed.
// The file is opened without blocking (a FIFO swapped in cannot hang the caller) and
// must be a regular file (EINVAL otherwise); one byte past `cap` is read to tell a
// longer file, which fails with EFBIG without being read whole.
Result<std::string> read_capped(const std::filesystem::path& path, std::uint64_t cap);
// The same for `name` inside `dirfd`, never through a link.
Result<std::string> read_capped_at(int dirfd, std::string_view name, std::uint64_t cap);

// Replaces (or creates) `name` inside `dirfd` with `bytes`: a new temporary file beside
// it (O_EXCL | O_NOFOLLOW) is written with `mode` before the umask, synced, renamed over
// `name`, and the directory is synced (`sync_directory_after_rename`). A reader sees
// the old content or the new, never a part. The rename is the change: a failure
// before it removes the temporary file and leaves `name` untouched; after it the
// answer is success.
Status write_atomic_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode);
// The same for a path: its parent directory is opened and `write_atomic_at` used.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Renames `from` inside `from_dir` to `to` inside `to_dir`, failing with EEXIST when
// `to` exists (renameat2 with RENAME_NOREPLACE).
Status rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to);
// Swaps `a` inside `a_dir` and `b` inside `b_dir` in one step, both of which must
// exist (renameat2 with RENAME_EXCHANGE): each keeps what it is, only the names move.
Status rename_exchange(int a_dir, std::string_view a, int b_dir, std::string_view b);
// Renames `from` inside `from_dir` to `to` inside `to_dir`, replacing what `to` held
// (renameat).
Status rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Flushes a directory's entries to stable storage (retried after a signal, as every
// call here). Its test hook "fs.sync_directory"
// (`TestHook<bool()>`) answering true fails it with EIO as a failing disk would,
// without syncing.
Status sync_directory(int dirfd);

// The bytes that unprivileged users may still write on the file system holding the
// directory `dirfd`: its available blocks times its fragment size, saturated at the
// largest count; a file system that gives no fragment size has room for none. Its
// test hook "fs.free_bytes" (`TestHook<std::uint64_t(int dirfd)>`) answers instead.
Result<std::uint64_t> free_bytes(int dirfd);

// Flushes the directory open as `dirfd` after `name` was renamed into it. The rename
// has made the change, which every reader sees from then on: a failed flush leaves
// only whether it survives a system crash in doubt, so it is told as a warning
// (qel/base/warnings.hpp) naming the file, not reported. A caller that must know the entry is on disk before
// a later step points at it calls `sync_directory` itself before that step.
void sync_directory_after_rename(int dirfd, std::string_view name);
// The same after `name` was removed from the directory open as `dirfd`: the entry is
// gone for every reader, so a failed flush is a warning naming it.
void sync_directory_after_removal(int dirfd, std::string_view name);

// Flushes the data and metadata of the file open as `fd` to stable storage (fsync).
Status sync_file(int fd);

// Building trees below a held directory: failures with what was being done, whole
// writes and bounded prefixes of a file.

// The I/O error of an `errno` value with what was being done in front of the
// system's text: "{what}: {text}".
IoError io_error(int code, std::string_view what);
// The same as the failure of a `Result`: a failed system call on `what`, with the
// `errno` it left.
std::unexpected<IoError> io_failure(std::string_view what, int code = errno);
// The same failure with `what` in front of its text when it is an `Io` failure (the
// code is kept); any other failure unchanged.
Error with_context(Error error, std::string_view what);

// Writes every byte of `bytes` to `fd`.
Status write_all(int fd, std::string_view bytes);

// The first `count` bytes of a regular file, or all of it when it is shorter; links
// are followed. Opened without blocking and refused with EINVAL when not a regular
// file, as `read_capped` is: reading `cap` + 1 bytes lets a caller tell a longer file
// and judge it by its own rule.
Result<std::string> read_prefix(const std::filesystem::path& path, std::uint64_t count);
// The same from the current offset of the regular file open as `fd`, for a caller
// that opened and examined the file itself.
Result<std::string> read_prefix(int fd, std::uint64_t count);

// An advisory lock on a lock file (flock), never waited for: a lock held elsewhere,
// in another process or through another open of the file in this one, fails at once
// with `io_code()` EWOULDBLOCK. The file is opened O_RDWR | O_CREAT | O_CLOEXEC |
// O_NOFOLLOW and never truncated: a lock path that is a link fails with ELOOP, and
// nothing is created where a dangling one points. A lock file is the launcher's own
// and is created with `private_file_mode`: an account that could open it could hold
// its lock (flock needs no more than a read-only descriptor) for as long as it liked.
// The lock is released when the value is destroyed.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode);
  static Result<FileLock> acquire_at(int dirfd, std::string_view name, Mode mode);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  Mode mode() const { return mode_; }
  // The open lock file.
  int fd() const { return fd_.get(); }

 private:
  FileLock(Fd fd, Mode mode) : fd_(std::move(fd)), mode_(mode) {}
  static Result<FileLock> lock(Result<Fd> file, Mode mode);

  Fd fd_;
  Mode mode_;
};

// The directories below one held root, each opened by its "/"-separated path relative
// to the root ("" is the root), component by component through its parent without
// following a link, so that no path leads out of the tree whatever is swapped in. At
// most `capacity` descriptors stay open besides the root's, whatever the tree's shape:
// the least recently used is closed to make room and opened again from its nearest
// open ancestor when it is asked for later. One thread at a time.
class DirectoryCache {
 public:
  explicit DirectoryCache(Fd root, std::size_t capacity = 16);

  // The directory at `path`, opened read-only; with `create`, missing directories on
  // the way are made first with `mode` before the umask (an existing one is kept). The
  // descriptor stays owned by the cache and is valid until its next `open` or `forget`.
  Result<int> open(std::string_view path, bool create = false, mode_t mode = 0777);
  // Closes the descriptor of `path` and of everything below it, if open: after the
  // directory is removed or replaced.
  void forget(std::string_view path);
  int root() const { return root_.get(); }

 private:
  struct Slot {
    std::string path;
    Fd fd;
    std::uint64_t used = 0;
  };
  int keep(std::string path, Fd fd);

  Fd root_;
  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
};

// Creating new files and directories with unguessable names, and removing trees.

// Creates `bytes` as the new file `name` inside `dirfd` (O_EXCL | O_NOFOLLOW: an
// existing entry, a dangling link included, fails with EEXIST), with `mode` before the
// umask, writes it whole and syncs it to stable storage before closing it.
Status write_new_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode);

// `prefix` followed by 6 random letters or digits: a name no other writer picks, for
// a caller that must write the name down before it makes what it names.
Result<std::string> random_name(std::string_view prefix);

// Creates a new directory inside `dirfd` named `prefix` followed by 6 random letters
// or digits (mode before the umask), drawing again while a name is taken; the name.
Result<std::string> make_random_directory_at(int dirfd, std::string_view prefix, mode_t mode);
// The same for a folder of the launcher's own, made as `make_private_directory_at`.
Result<std::string> make_random_private_directory_at(int dirfd, std::string_view prefix);

// A new file written whole beside its final name and synced, under a name no other
// writer picks (`prefix` followed by 6 random letters or digits, created O_EXCL); it
// is removed when dropped unless persisted.
class StagedFile {
 public:
  // Stages `bytes` inside the directory open as `dirfd` (the descriptor is duplicated,
  // so the caller's may close), with `mode` before the umask.
  static Result<StagedFile> create(int dirfd, std::string_view prefix, std::string_view bytes, mode_t mode);
  // The same inside the directory at `dir` (links followed).
  static Result<StagedFile> create(const std::filesystem::path& dir, std::string_view prefix,
                                   std::string_view bytes, mode_t mode);
  // The same with the bits of `mode` exactly, whatever the umask: for a file whose
  // permissions are part of what it is (a document only its owner may read, a file
  // that keeps the mode it had).
  static Result<StagedFile> create_with_exact_mode(int dirfd, std::string_view prefix, std::string_view bytes,
                                                   mode_t mode);
  static Result<StagedFile> create_with_exact_mode(const std::filesystem::path& dir, std::string_view prefix,
                                                   std::string_view bytes, mode_t mode);

  StagedFile(StagedFile&& other) noexcept
      : dir_(std::move(other.dir_)), name_(std::move(other.name_)), pending_(std::exchange(other.pending_, false)) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { discard(); }

  // Renames the file to `name` in its directory without replacing an existing entry
  // (EEXIST), then syncs the directory (`sync_directory_after_rename`: once renamed,
  // the file is persisted and the answer is success). On a failed rename the file
  // stays staged.
  Status persist_noreplace(std::string_view name);
  // Renames the file over `name`, then syncs the directory, as `persist_noreplace`.
  Status persist_replace(std::string_view name);
  // Removes the file now unless it was persisted.
  void discard();

  const std::string& name() const { return name_; }
  int directory() const { return dir_.get(); }

 private:
  StagedFile(Fd dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)), pending_(true) {}
  static Result<StagedFile> stage(int dirfd, std::string_view prefix, std::string_view bytes, mode_t mode,
                                  bool exact);
  Status persisted(int renamed, std::string_view name);

  Fd dir_;
  std::string name_;
  bool pending_ = false;
};

// A removal of a tree stays on the mount it starts on: where another mount is attached
// inside the tree (a file system mounted there, or a bind mount of some folder, even
// of the file system the tree lies on, which device numbers do not tell apart) it
// refuses, and it looks at the whole tree before it removes the first entry, so that
// a refusal leaves the tree as it was. However deep the tree, a walk keeps at most 32
// of its directories open: one closed to make room is opened again by name from the
// directory the walk started in when the walk climbs back to it, and each directory on
// the way must be the one first entered (device and inode), else the walk stops with
// `Error::refused` "directory replaced during the walk: {path}".

// What a removal knows of the entry `name` inside `dirfd` before it removes it: its
// status, of a link itself (as `status_at`), and whether a mount is attached there.
struct RemovalStatus {
  struct stat status {};
  bool mount_point = false;
};
Result<RemovalStatus> removal_status_at(int dirfd, std::string_view name);

// The refusal of a removal that meets a mount at `path`: `Error::refused`
// "mount point inside the tree to remove: {path}" (bytes of `path` that are not UTF-8
// replaced).
Error mount_point_refusal(const std::filesystem::path& path);

// Looks at `name` inside `dirfd` and at everything below it, never through a link,
// and refuses the first mount point it meets with `mount_point_refusal`, naming it as
// `shown` (the caller's path of `name`; `name` itself when empty) followed by its path
// below; removes nothing. For a caller that must know a tree can go before a step
// that comes ahead of its removal.
Status check_removable_tree_at(int dirfd, std::string_view name,
                               const std::filesystem::path& shown = {});

// Removes `name` inside `dirfd` with everything below it, after
// `check_removable_tree_at` found no mount point in it. Every step works relative to a
// held directory descriptor and never follows a symbolic link: a link is removed
// itself, never what it points at, so the removal cannot leave the tree. A missing
// `name` is an error (ENOENT); the first failure stops the removal, leaving what was
// not yet removed (a mount attached after the look is still refused where it is met).
// The walk tells its test hook "fs.tree_walk_reopen" (`TestHook<const path&>`) the
// shown path of a folder just before it opens it again.
Status remove_tree_at(int dirfd, std::string_view name, const std::filesystem::path& shown = {});

// What a flush of a tree writes out: every regular file and every directory, or the
// directories alone, for a tree whose writer flushed each file as it wrote it.
enum class TreeFlush : std::uint8_t { FilesAndDirectories, Directories };

// Flushes `name` inside `dirfd` ("." for `dirfd` itself) and everything below it to
// stable storage, each directory after everything below it and `name` last, so that
// a tree renamed into place afterwards (or named by a record) is found whole after a
// system crash. It walks as a removal does, never through a link, and leaves out a
// mount attached inside the tree. The first failure stops it, as `Io` "cannot flush
// {path}" or "cannot flush directory {path}" (`shown`, or `name`, and the path below).
Status sync_tree_at(int dirfd, std::string_view name, TreeFlush what, const std::filesystem::path& shown = {});

}  // namespace qel::base::fs
