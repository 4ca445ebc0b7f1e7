// The file-system layer on real files, directories, links, FIFOs and lock files, with
// locks held by real child processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"
#include "file_checks.hpp"
#include "flush_watch.hpp"
#include "qel/base/test_hook.hpp"
#include "seams.hpp"
#include "support.hpp"

extern char** environ;

namespace {

using qel::distribution::testing::Flushes;
namespace dfs = qel::base::fs;
using qel::distribution::DistributionError;
using qel::distribution::testing::contents_of;
using qel::distribution::testing::in_child;
using qel::distribution::testing::mode_of;
using qel::distribution::testing::names_in;
using qel::distribution::testing::read_file;
using qel::distribution::testing::run;
using qel::distribution::testing::TempDir;
using qel::distribution::testing::write_file;
namespace stdfs = std::filesystem;

// The errno a failed result carries; the test fails (not crashes) on a success.
template <class T>
int error_code_of(const qel::base::Result<T>& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return 0;
  EXPECT_EQ(DistributionError(result.error()).kind(), DistributionError::Kind::Io);
  return result.error().io_code().value();
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(FsRead, ReadsWholeFilesUpToTheCap) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "four", "abcd");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(dir / "subdir");
  stdfs::create_symlink("four", dir / "link");
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::optional<std::string> bytes;  // or the errno below
    int code;
  };
  const Case cases[] = {
      {"empty", 0, "", 0},
      {"four", 4, "abcd", 0},
      {"four", 100, "abcd", 0},
      {"four", 3, std::nullopt, EFBIG},   // one past the cap tells
      {"four", 0, std::nullopt, EFBIG},
      {"missing", 10, std::nullopt, ENOENT},
      {"subdir", 10, std::nullopt, EINVAL},  // not a regular file
      {"fifo", 10, std::nullopt, EINVAL},    // and no wait for a writer
      {"link", 10, "abcd", 0},               // a path follows links
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
    auto read = dfs::read_capped(dir / c.name, c.cap);
    if (c.bytes) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, *c.bytes);
    } else {
      EXPECT_EQ(error_code_of(read), c.code);
    }
  }
}

TEST(FsRead, APrefixIsTheFirstBytesOfARegularFile) {
  TempDir dir;
  write_file(dir / "four", "abcd");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("four", dir / "link");
  struct Case {
    const char* name;
    std::uint64_t count;
    std::optional<std::string> bytes;  // or the errno below
    int code;
  };
  const Case cases[] = {
      {"four", 0, "", 0},
      {"four", 3, "abc", 0},     // a longer file is cut, not refused
      {"four", 4, "abcd", 0},
      {"four", 5, "abcd", 0},
      {"four", UINT64_MAX, "abcd", 0},
      {"link", 2, "ab", 0},
      {"fifo", 10, std::nullopt, EINVAL},
      {"missing", 10, std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(c.count));
    auto read = dfs::read_prefix(dir / c.name, c.count);
    if (c.bytes) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, *c.bytes);
    } else {
      EXPECT_EQ(error_code_of(read), c.code);
    }
  }
  // The context goes in front of the system's text; the code stays.
  const auto missing = dfs::read_prefix(dir / "missing", 1);
  ASSERT_FALSE(missing);
  const DistributionError with = dfs::with_context(missing.error(), "cannot read missing");
  EXPECT_EQ(with.io_code(), missing.error().io_code());
  EXPECT_EQ(with.display(), "distribution I/O: cannot read missing: No such file or directory");
  EXPECT_EQ(dfs::with_context(qel::base::Error::refused("x"), "ctx"), qel::base::Error::refused("x"));

  // A failure on a path names it after the system's text, keeping the text printable.
  const auto gone = std::make_error_code(std::errc::no_such_file_or_directory);
  const DistributionError at = qel::base::IoError::at(gone, "/d/caf\xe9/metadata");
  EXPECT_EQ(at.io_code(), gone);
  EXPECT_EQ(at.display(), "distribution I/O: No such file or directory: /d/caf\xef\xbf\xbd/metadata");
}

TEST(FsWrite, WritesNewFilesOnlyAndFlushesThem) {
  TempDir dir;
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held);
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(dfs::write_new_at(held->get(), "new", "bytes", 0666));
  ::umask(mask);
  EXPECT_EQ(read_file(dir / "new"), "bytes");
  EXPECT_EQ(mode_of(dir / "new"), 0644u);  // the mode before the mask
  // Anything at the name fails, a dangling link too, and nothing is changed.
  stdfs::create_symlink("gone", dir / "dangling");
  for (const char* name : {"new", "dangling"}) {
    SCOPED_TRACE(name);
    const auto written = dfs::write_new_at(held->get(), name, "other", 0666);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().io_code(), std::errc::file_exists);
  }
  EXPECT_EQ(read_file(dir / "new"), "bytes");
  EXPECT_FALSE(stdfs::exists(dir / "gone"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "new"}));
}

TEST(FsWrite, StagedFilesAreRemovedUnlessPersisted) {
  TempDir dir;
  write_file(dir / "taken", "old");
  {
    // Dropped without persisting: nothing remains.
    auto staged = dfs::StagedFile::create_with_exact_mode(dir.path(), ".tmp", "dropped", 0600);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->name().size(), 10u);
    EXPECT_EQ(staged->name().rfind(".tmp", 0), 0u);
    EXPECT_EQ(read_file(dir / staged->name()), "dropped");
    EXPECT_EQ(mode_of(dir / staged->name()), 0600u);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"taken"}));

  // A no-replace persist refuses a taken name and keeps the file staged, so the owner
  // still removes it; a replacing persist then goes over the name.
  auto staged = dfs::StagedFile::create_with_exact_mode(dir.path(), ".tmp", "new", 0600);
  ASSERT_TRUE(staged);
  EXPECT_EQ(error_code_of(staged->persist_noreplace("taken")), EEXIST);
  EXPECT_EQ(read_file(dir / "taken"), "old");
  ASSERT_TRUE(staged->persist_replace("taken"));
  EXPECT_EQ(read_file(dir / "taken"), "new");
  EXPECT_EQ(mode_of(dir / "taken"), 0600u);
  EXPECT_EQ(error_code_of(staged->persist_noreplace("again")), ENOENT);

  auto fresh = dfs::StagedFile::create_with_exact_mode(dir.path(), ".tmp", "fresh", 0600);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->persist_noreplace("fresh"));
  fresh->discard();  // persisted: stays
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh", "taken"}));
  EXPECT_EQ(error_code_of(dfs::StagedFile::create(dir / "missing", ".tmp", "x", 0600)), ENOENT);
}

TEST(FsRead, ReadsBelowAHeldDirectoryNeverThroughALink) {
  TempDir dir;
  write_file(dir / "file", std::string(70'000, 'x'));  // more than one read
  stdfs::create_symlink("file", dir / "link");
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  auto read = dfs::read_capped_at(held->get(), "file", 70'000);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 70'000u);
  EXPECT_EQ(error_code_of(dfs::read_capped_at(held->get(), "file", 69'999)), EFBIG);
  EXPECT_EQ(error_code_of(dfs::read_capped_at(held->get(), "link", 70'000)), ELOOP);
}

TEST(FsHandles, AreCloseOnExecAndRefuseLinksBelowAHeldDirectory) {
  TempDir dir;
  stdfs::create_directory(dir / "sub");
  write_file(dir / "file", "x");
  stdfs::create_symlink("sub", dir / "sub-link");
  stdfs::create_symlink("file", dir / "file-link");

  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(close_on_exec(held->get()));
  auto anchor = dfs::open_directory(dir.path(), /*path_only=*/true);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_TRUE(close_on_exec(anchor->get()));
  EXPECT_TRUE(::fcntl(anchor->get(), F_GETFL) & O_PATH);

  auto sub = dfs::open_directory_at(anchor->get(), "sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(close_on_exec(sub->get()));
  auto file = dfs::open_at(sub->get(), "../file", O_RDONLY);  // inner links only are refused
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(close_on_exec(file->get()));

  EXPECT_NE(error_code_of(dfs::open_directory_at(held->get(), "sub-link")), 0);
  EXPECT_EQ(error_code_of(dfs::open_at(held->get(), "file-link", O_RDONLY)), ELOOP);
  EXPECT_EQ(error_code_of(dfs::open_directory_at(held->get(), "file")), ENOTDIR);
  EXPECT_EQ(error_code_of(dfs::open_directory(dir / "missing")), ENOENT);

  ASSERT_TRUE(dfs::make_directory_at(held->get(), "made", 0700).has_value());
  EXPECT_TRUE(stdfs::is_directory(dir / "made"));
  EXPECT_EQ(mode_of(dir / "made") & 0700, 0700u);
  EXPECT_EQ(error_code_of(dfs::make_directory_at(held->get(), "made", 0700)), EEXIST);
  EXPECT_EQ(error_code_of(dfs::make_directory_at(held->get(), "sub-link", 0700)), EEXIST);

  dfs::Fd moved = std::move(*sub);
  EXPECT_FALSE(*sub);
  const int raw = moved.get();
  moved.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
}

TEST(FsHandles, OpenAPathFollowingLinksUnlessToldNot) {
  TempDir dir;
  write_file(dir / "file", "abc");
  stdfs::create_symlink("file", dir / "link");
  auto through = dfs::open_file(dir / "link", O_RDONLY);
  ASSERT_TRUE(through.has_value());
  EXPECT_TRUE(close_on_exec(through->get()));
  char byte = 0;
  EXPECT_EQ(::read(through->get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'a');
  EXPECT_EQ(error_code_of(dfs::open_file(dir / "link", O_RDONLY | O_NOFOLLOW)), ELOOP);
  EXPECT_EQ(error_code_of(dfs::open_file(dir / "missing", O_RDONLY)), ENOENT);

  const mode_t old_mask = ::umask(022);
  auto made = dfs::open_file(dir / "made", O_WRONLY | O_CREAT | O_EXCL, 0666);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(close_on_exec(made->get()));
  EXPECT_EQ(mode_of(dir / "made"), 0644u);
  EXPECT_EQ(error_code_of(dfs::open_file(dir / "made", O_WRONLY | O_CREAT | O_EXCL, 0666)), EEXIST);
}

TEST(FsHandles, LooksAtAPathOrAnOpenFileAndReadsItInPieces) {
  TempDir dir;
  write_file(dir / "file", "abcde");
  stdfs::create_symlink("file", dir / "link");
  auto followed = dfs::status(dir / "link", true);
  ASSERT_TRUE(followed.has_value());
  EXPECT_TRUE(S_ISREG(followed->st_mode));
  EXPECT_EQ(followed->st_size, 5);
  auto itself = dfs::status(dir / "link", false);
  ASSERT_TRUE(itself.has_value());
  EXPECT_TRUE(S_ISLNK(itself->st_mode));
  // Absence is a failure like any other here, told apart by its code.
  EXPECT_EQ(error_code_of(dfs::status(dir / "missing", true)), ENOENT);
  EXPECT_EQ(error_code_of(dfs::status(dir / "file" / "below", false)), ENOTDIR);

  auto file = dfs::open_file(dir / "file", O_RDONLY);
  ASSERT_TRUE(file.has_value());
  auto open_status = dfs::status(file->get());
  ASSERT_TRUE(open_status.has_value());
  EXPECT_EQ(open_status->st_ino, followed->st_ino);
  std::string content;
  for (;;) {
    char piece[2];
    auto n = dfs::read_some(file->get(), piece, sizeof piece);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    ASSERT_LE(*n, sizeof piece);
    content.append(piece, *n);
  }
  EXPECT_EQ(content, "abcde");
  char byte = 0;
  EXPECT_EQ(error_code_of(dfs::read_some(-1, &byte, 1)), EBADF);
  EXPECT_EQ(error_code_of(dfs::status(-1)), EBADF);
}

TEST(FsHandles, ReadsAtAnOffsetLeavingTheFileWhereItWas) {
  TempDir dir;
  write_file(dir / "file", "abcdef");
  auto file = dfs::open_file(dir / "file", O_RDONLY);
  ASSERT_TRUE(file.has_value());
  const struct {
    std::uint64_t offset;
    std::size_t size;
    std::string expected;
  } cases[] = {{2, 3, "cde"}, {4, 8, "ef"}, {6, 1, ""}, {100, 1, ""}};
  for (const auto& c : cases) {
    std::string piece(c.size, '\0');
    auto n = dfs::read_some_at(file->get(), c.offset, piece.data(), piece.size());
    ASSERT_TRUE(n.has_value()) << c.offset;
    EXPECT_EQ(piece.substr(0, *n), c.expected) << c.offset;
  }
  char first[2];
  auto n = dfs::read_some(file->get(), first, sizeof first);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(first, *n), "ab");
  char byte = 0;
  EXPECT_EQ(error_code_of(dfs::read_some_at(-1, 0, &byte, 1)), EBADF);
  auto directory = dfs::open_directory(dir.path());
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(error_code_of(dfs::read_some_at(directory->get(), 0, &byte, 1)), EISDIR);
}

TEST(FsHandles, TellsWhenAFileBelowAHeldDirectoryWasChangedAndOfALinkItself) {
  TempDir dir;
  write_file(dir / "file", "x");
  stdfs::create_symlink(dir / "file", dir / "link");
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  const struct timespec when[2] = {{1'000'000, 5}, {1'234'567, 890}};
  ASSERT_EQ(::utimensat(held->get(), "file", when, 0), 0);
  auto file = dfs::times_at(held->get(), "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(S_ISREG(file->mode));
  EXPECT_EQ(file->changed.tv_sec, 1'234'567);
  EXPECT_EQ(file->changed.tv_nsec, 890u);
  // A birth time is only there when the file system keeps one, and never zero.
  if (file->born) {
    EXPECT_TRUE(file->born->tv_sec != 0 || file->born->tv_nsec != 0);
  }
  auto link = dfs::times_at(held->get(), "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(S_ISLNK(link->mode));
  EXPECT_EQ(error_code_of(dfs::times_at(held->get(), "missing")), ENOENT);
}

TEST(FsHandles, LooksAtAndRemovesLinksThemselvesBelowAHeldDirectory) {
  TempDir dir;
  stdfs::create_directory(dir / "sub");
  write_file(dir / "sub" / "kept", "x");
  stdfs::create_directory_symlink("sub", dir / "sub-link");
  stdfs::create_directory(dir / "empty");
  // A name past the ones copied to the stack: a path below the held directory.
  const std::string part(100, 'd');
  const std::string long_name = part + "/" + part + "/" + part + "/file";
  stdfs::create_directories(dir / part / part / part);
  write_file(dir / long_name, "long");
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());

  auto link = dfs::status_at(held->get(), "sub-link");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  auto sub = dfs::status_at(held->get(), "sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(S_ISDIR(sub->st_mode));
  auto deep = dfs::status_at(held->get(), long_name);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->st_size, 4);
  EXPECT_EQ(error_code_of(dfs::status_at(held->get(), "missing")), ENOENT);

  // A link to a directory goes as a file would, and what it points at stays.
  EXPECT_EQ(error_code_of(dfs::remove_at(held->get(), "sub-link", /*directory=*/true)), ENOTDIR);
  ASSERT_TRUE(dfs::remove_at(held->get(), "sub-link").has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "sub-link")));
  EXPECT_TRUE(stdfs::exists(dir / "sub" / "kept"));
  EXPECT_EQ(error_code_of(dfs::remove_at(held->get(), "sub", /*directory=*/true)), ENOTEMPTY);
  EXPECT_EQ(error_code_of(dfs::remove_at(held->get(), "empty")), EISDIR);
  ASSERT_TRUE(dfs::remove_at(held->get(), "empty", /*directory=*/true).has_value());
  EXPECT_FALSE(stdfs::exists(dir / "empty"));
  EXPECT_EQ(error_code_of(dfs::remove_at(held->get(), "empty")), ENOENT);
}

// Every entry a listing gives, by name, with the kind it says; the test fails on a
// failed read.
std::map<std::string, dfs::EntryKind> listed(dfs::DirectoryListing& listing) {
  std::map<std::string, dfs::EntryKind> entries;
  for (;;) {
    auto entry = listing.next();
    EXPECT_TRUE(entry.has_value()) << entry.error().display();
    if (!entry || !*entry) return entries;
    EXPECT_TRUE(entries.emplace((*entry)->name, (*entry)->kind).second)
        << "listed twice: " << (*entry)->name;
  }
}

TEST(FsListing, GivesEveryEntryButTheDotsWithTheKindTheDirectorySays) {
  using Kind = dfs::EntryKind;
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> make;
    std::map<std::string, Kind> expected;
  };
  const std::string latin1 = "caf\xe9";  // not UTF-8: the bytes are given as they are
  const std::vector<Case> cases = {
      {"empty", [](const stdfs::path&) {}, {}},
      {"files, folders, links and a FIFO",
       [](const stdfs::path& dir) {
         write_file(dir / "file", "x");
         stdfs::create_directory(dir / "sub");
         write_file(dir / "sub" / "below", "not listed");
         stdfs::create_directory_symlink("sub", dir / "sub-link");
         stdfs::create_symlink("missing", dir / "dangling");
         ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
       },
       {{"file", Kind::Regular},
        {"sub", Kind::Directory},
        {"sub-link", Kind::Link},
        {"dangling", Kind::Link},
        {"fifo", Kind::Other}}},
      {"a name that is not UTF-8",
       [&](const stdfs::path& dir) {
         write_file(dir / latin1, "x");
         stdfs::create_directory(dir / (latin1 + "-dir"));
       },
       {{latin1, Kind::Regular}, {latin1 + "-dir", Kind::Directory}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.path());
    auto held = dfs::open_directory(dir.path());
    ASSERT_TRUE(held.has_value());
    auto owned = dfs::DirectoryListing::of(std::move(*held));
    ASSERT_TRUE(owned.has_value()) << owned.error().display();
    EXPECT_EQ(listed(*owned), c.expected);
    auto again = owned->next();  // the end stays the end
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

TEST(FsListing, AHeldDescriptorIsListedWholeEachTimeAndKept) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) write_file(dir / name, name);
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  const std::map<std::string, dfs::EntryKind> all = {{"a", dfs::EntryKind::Regular},
                                                     {"b", dfs::EntryKind::Regular},
                                                     {"c", dfs::EntryKind::Regular}};
  {
    // Stopped after one entry: the shared read position is past it.
    auto first = dfs::DirectoryListing::of_held(held->get());
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->fd(), held->get());
    ASSERT_TRUE(first->next().value().has_value());
  }
  auto second = dfs::DirectoryListing::of_held(held->get());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(listed(*second), all);
  // The listing's descriptor answers for the same directory.
  auto looked = dfs::status_at(second->fd(), "b");
  ASSERT_TRUE(looked.has_value());
  EXPECT_TRUE(S_ISREG(looked->st_mode));
  EXPECT_TRUE(close_on_exec(held->get()));  // still open
  EXPECT_TRUE(close_on_exec(second->fd()));
}

TEST(FsListing, RefusesADescriptorThatIsNotADirectory) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto file = dfs::open_file(dir / "file", O_RDONLY);
  ASSERT_TRUE(file.has_value());
  const int raw = file->get();
  EXPECT_EQ(error_code_of(dfs::DirectoryListing::of_held(raw)), ENOTDIR);
  EXPECT_TRUE(close_on_exec(raw));  // the caller's descriptor is untouched
  EXPECT_EQ(error_code_of(dfs::DirectoryListing::of(std::move(*file))), ENOTDIR);
}

TEST(FsHandles, ADirectoryIsARealOneOrNothing) {
  TempDir dir;
  stdfs::create_directory(dir / "real");
  write_file(dir / "file", "x");
  stdfs::create_directory_symlink("real", dir / "link");
  stdfs::create_directory_symlink("missing", dir / "dangling");
  EXPECT_EQ(dfs::directory(dir / "real"), true);
  EXPECT_EQ(dfs::directory(dir / "missing"), false);
  for (const char* name : {"file", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto refused = dfs::directory(dir / name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(DistributionError(refused.error()).kind(), DistributionError::Kind::Invalid);
    EXPECT_EQ(refused.error().message(), "not a normal directory: " + (dir / name).string());
  }
  // A failure to look is the system's, not a refusal of what is there.
  EXPECT_EQ(error_code_of(dfs::directory(dir / "file" / "below")), ENOTDIR);
}

// Only "nothing there" is absence; a look that fails otherwise is the failure with the
// path, so that a caller deciding what to keep never takes it for absence. Root looks
// through every folder, so the denied search is made by an unprivileged user in a child.
TEST(FsHandles, OnlyNothingThereIsAbsent) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir / "file", "x");
  stdfs::create_symlink("file", dir / "link");
  stdfs::create_symlink("missing", dir / "dangling");
  stdfs::create_symlink("loop", dir / "loop");
  stdfs::create_directory(dir / "closed");
  write_file(dir / "closed" / "inside", "");
  ::chmod((dir / "closed").c_str(), 0);
  struct Case {
    std::string name;
    bool follow;
    bool unprivileged;
    std::string expected;  // "absent", the file type seen, or the failure's text
  };
  const std::vector<Case> cases = {
      {"missing", true, false, "absent"},
      {"file/below", true, false, "absent"},
      {"dangling", true, false, "absent"},
      {"dangling", false, false, "link"},
      {"link", true, false, "regular"},
      {"link", false, false, "link"},
      {"loop", false, false, "link"},
      {"loop", true, false, "Too many levels of symbolic links: " + (dir / "loop").string()},
      {"loop/below", false, false, "Too many levels of symbolic links: " + (dir / "loop/below").string()},
      {"closed/inside", false, true, "Permission denied: " + (dir / "closed/inside").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.follow ? " followed" : ""));
    const std::string seen = qel::distribution::testing::in_child(
        [&]() -> std::string {
          auto st = dfs::status_if_present(dir / c.name, c.follow);
          if (!st) return DistributionError(st.error()).kind() == DistributionError::Kind::Io ? st.error().message() : "not I/O";
          if (!*st) return "absent";
          return S_ISLNK((*st)->st_mode) ? "link" : S_ISREG((*st)->st_mode) ? "regular" : "other";
        },
        {.soft_descriptors = std::nullopt, .unprivileged = c.unprivileged});
    EXPECT_EQ(seen, c.expected);
  }
  EXPECT_TRUE(dfs::absent(ENOENT));
  EXPECT_TRUE(dfs::absent(std::make_error_code(std::errc::not_a_directory)));
  for (int code : {EACCES, ELOOP, EIO, ENAMETOOLONG}) EXPECT_FALSE(dfs::absent(code)) << code;
}

TEST(FsWrite, ReplacesAtomically) {
  TempDir dir;
  ASSERT_TRUE(dfs::write_atomic(dir / "state.json", "first", 0644).has_value());
  EXPECT_EQ(read_file(dir / "state.json"), "first");

  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(dfs::write_atomic_at(held->get(), "state.json", "second", 0600).has_value());
  EXPECT_EQ(read_file(dir / "state.json"), "second");
  EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
  ASSERT_TRUE(dfs::write_atomic_at(held->get(), "empty", "", 0600).has_value());
  EXPECT_EQ(read_file(dir / "empty"), "");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty", "state.json"}));
}

// A mode means one thing: every call that creates applies it before the umask, and
// only the one named for it sets the bits exactly. The umask is the process's, so the
// calls run in a child.
TEST(FsWrite, EveryCreatingCallTakesItsModeBeforeTheUmask) {
  TempDir dir;
  const std::string outcome = qel::distribution::testing::in_child([&]() -> std::string {
    ::umask(022);
    auto held = dfs::open_directory(dir.path());
    if (!held) return "open: " + held.error().display();
    std::string wrong;
    auto expect = [&](const std::string& name, mode_t want) {
      const mode_t got = mode_of(dir / name);
      char text[64];
      std::snprintf(text, sizeof text, " is %03o not %03o; ", unsigned(got), unsigned(want));
      if (got != want) wrong += name + text;
    };
    auto check = [&](const char* what, const auto& done) {
      if (!done) wrong += std::string(what) + ": " + done.error().display() + "; ";
    };
    write_file(dir / "replaced", "old");
    ::chmod((dir / "replaced").c_str(), 0600);
    check("write_atomic_at", dfs::write_atomic_at(held->get(), "replaced", "new", 0666));
    expect("replaced", 0644);
    check("write_atomic", dfs::write_atomic(dir / "by-path", "x", 0666));
    expect("by-path", 0644);
    check("write_new_at", dfs::write_new_at(held->get(), "new", "x", 0666));
    expect("new", 0644);
    check("open_at", dfs::open_at(held->get(), "opened", O_WRONLY | O_CREAT | O_EXCL, 0666));
    expect("opened", 0644);
    check("open_file", dfs::open_file(dir / "opened-by-path", O_WRONLY | O_CREAT | O_EXCL, 0666));
    expect("opened-by-path", 0644);
    // A lock file is the launcher's own: no other account may open it.
    check("FileLock", dfs::FileLock::acquire(dir / "lock", dfs::FileLock::Mode::Exclusive));
    expect("lock", 0600);
    check("make_directory_at", dfs::make_directory_at(held->get(), "made", 0777));
    expect("made", 0755);
    auto random = dfs::make_random_directory_at(held->get(), "random.", 0777);
    check("make_random_directory_at", random);
    if (random) expect(*random, 0755);
    auto staged_as = [&](const char* what, const qel::base::Result<dfs::StagedFile>& staged, mode_t want) {
      check(what, staged);
      if (staged) expect(staged->name(), want);
    };
    staged_as("StagedFile::create", dfs::StagedFile::create(held->get(), ".tmp", "x", 0666), 0644);
    staged_as("StagedFile::create", dfs::StagedFile::create(dir.path(), ".tmp", "x", 0666), 0644);

    // Exact bits whatever the mask, even one that takes the owner's write away.
    for (const mode_t mask : {0277, 0}) {
      ::umask(mask);
      staged_as("StagedFile::create_with_exact_mode",
                dfs::StagedFile::create_with_exact_mode(held->get(), ".tmp", "x", 0600), 0600);
      staged_as("StagedFile::create_with_exact_mode",
                dfs::StagedFile::create_with_exact_mode(dir.path(), ".tmp", "x", 0600), 0600);
    }
    ::umask(022);
    staged_as("StagedFile::create_with_exact_mode",
              dfs::StagedFile::create_with_exact_mode(held->get(), ".tmp", "x", 0666), 0666);
    return wrong;
  });
  EXPECT_EQ(outcome, "");
}

TEST(FsWrite, ReplacesALinkItselfAndFailsWithoutLeavingAnything) {
  TempDir dir;
  write_file(dir / "elsewhere", "keep");
  stdfs::create_symlink("elsewhere", dir / "link");
  ASSERT_TRUE(dfs::write_atomic(dir / "link", "new", 0644).has_value());
  EXPECT_FALSE(stdfs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");  // the link's target is untouched

  // A directory in the way: the rename fails, the directory stays, no temporary stays.
  stdfs::create_directory(dir / "busy");
  write_file(dir / "busy" / "inner", "x");
  auto failed = dfs::write_atomic(dir / "busy", "bytes", 0644);
  EXPECT_NE(error_code_of(failed), 0);
  EXPECT_EQ(read_file(dir / "busy" / "inner"), "x");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "elsewhere", "link"}));

  EXPECT_EQ(error_code_of(dfs::write_atomic(dir / "missing" / "file", "x", 0644)), ENOENT);
}

using qel::distribution::testing::CapturedWarnings;

// A rename is the change: once it happened every reader sees the new file, so a
// directory flush that fails after it is a warning naming the file, and the call
// answers success with nothing left staged or temporary.
TEST(FsWrite, AFailedFlushAfterTheRenameReportsTheChangeMade) {
  TempDir dir;
  const stdfs::path real = stdfs::canonical(dir.path());
  write_file(real / "quota", "old");
  auto held = dfs::open_directory(real);
  ASSERT_TRUE(held.has_value());
  auto staged = dfs::StagedFile::create(held->get(), ".tmp", "kept", 0644);
  auto replacing = dfs::StagedFile::create(real, ".tmp", "replacing", 0644);
  ASSERT_TRUE(staged && replacing);
  write_file(real / "replaced", "old");

  CapturedWarnings warnings;
  qel::distribution::testing::fail_directory_syncs_after(0);
  const qel::base::Status written = dfs::write_atomic_at(held->get(), "quota", "0", 0644);
  const qel::base::Status by_path = dfs::write_atomic(real / "by-path", "x", 0644);
  const qel::base::Status kept = staged->persist_noreplace("kept");
  const qel::base::Status replaced = replacing->persist_replace("replaced");
  qel::distribution::testing::fail_directory_syncs_after(std::nullopt);

  for (const auto* done : {&written, &by_path, &kept, &replaced})
    EXPECT_TRUE(*done) << done->error().display();
  EXPECT_EQ(read_file(real / "quota"), "0");
  EXPECT_EQ(read_file(real / "by-path"), "x");
  staged->discard();  // persisted: stays
  replacing->discard();
  EXPECT_EQ(read_file(real / "kept"), "kept");
  EXPECT_EQ(read_file(real / "replaced"), "replacing");
  EXPECT_EQ(names_in(real), (std::vector<std::string>{"by-path", "kept", "quota", "replaced"}));
  const std::string text = warnings.text();
  for (const char* name : {"quota", "by-path", "kept", "replaced"}) {
    EXPECT_NE(text.find("warning directory not flushed after renaming " + (real / name).string() +
                        " into place: Input/output error"),
              std::string::npos)
        << name << " in " << text;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

TEST(FsRename, NeverReplacesTheDestination) {
  TempDir dir;
  stdfs::create_directory(dir / "staged");
  write_file(dir / "staged" / "a", "staged");
  stdfs::create_directory(dir / "published");
  write_file(dir / "published" / "a", "published");
  auto held = dfs::open_directory(dir.path(), /*path_only=*/true);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(error_code_of(dfs::rename_noreplace(held->get(), "staged", held->get(), "published")),
            EEXIST);
  EXPECT_EQ(read_file(dir / "published" / "a"), "published");
  EXPECT_EQ(read_file(dir / "staged" / "a"), "staged");
  ASSERT_TRUE(dfs::rename_noreplace(held->get(), "staged", held->get(), "second").has_value());
  EXPECT_EQ(read_file(dir / "second" / "a"), "staged");
  EXPECT_FALSE(stdfs::exists(dir / "staged"));
  EXPECT_EQ(error_code_of(dfs::rename_noreplace(held->get(), "gone", held->get(), "x")), ENOENT);
  auto real = dfs::open_directory(dir.path());
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(dfs::sync_directory(real->get()).has_value());
}

using Mode = dfs::FileLock::Mode;

TEST(FsLock, TwoLocksInOneProcessConflictUnlessBothShared) {
  TempDir dir;
  const auto path = dir / "maintenance.lock";
  struct Case {
    Mode first, second;
    bool conflict;
  };
  const Case cases[] = {
      {Mode::Exclusive, Mode::Exclusive, true},
      {Mode::Exclusive, Mode::Shared, true},
      {Mode::Shared, Mode::Exclusive, true},
      {Mode::Shared, Mode::Shared, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.first)) + "/" +
                 std::to_string(static_cast<int>(c.second)));
    auto first = dfs::FileLock::acquire(path, c.first);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(close_on_exec(first->fd()));
    auto second = dfs::FileLock::acquire(path, c.second);
    if (c.conflict) {
      EXPECT_EQ(error_code_of(second), EWOULDBLOCK);
      EXPECT_TRUE(dfs::held_elsewhere(second.error().io_code()));
      EXPECT_EQ(DistributionError(second.error()).display(),
                "distribution I/O: " + std::generic_category().message(EWOULDBLOCK));
    } else {
      EXPECT_TRUE(second.has_value());
    }
  }
  // Each lock above was released when it went away.
  EXPECT_TRUE(dfs::FileLock::acquire(path, Mode::Exclusive).has_value());
}

TEST(FsLock, KeepsTheFileAndIsReleasedOnDestruction) {
  TempDir dir;
  write_file(dir / "provider.lock", "content");
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  {
    auto lock = dfs::FileLock::acquire_at(held->get(), "provider.lock", Mode::Exclusive);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(lock->mode(), Mode::Exclusive);
    dfs::FileLock moved = std::move(*lock);
    EXPECT_EQ(error_code_of(dfs::FileLock::acquire_at(held->get(), "provider.lock", Mode::Shared)),
              EWOULDBLOCK);
  }
  EXPECT_EQ(read_file(dir / "provider.lock"), "content");  // never truncated
  EXPECT_TRUE(dfs::FileLock::acquire_at(held->get(), "provider.lock", Mode::Shared).has_value());
  // Created when absent; never through a link.
  EXPECT_TRUE(dfs::FileLock::acquire_at(held->get(), "new.lock", Mode::Shared).has_value());
  EXPECT_TRUE(stdfs::exists(dir / "new.lock"));
  stdfs::create_symlink("provider.lock", dir / "link.lock");
  EXPECT_EQ(error_code_of(dfs::FileLock::acquire_at(held->get(), "link.lock", Mode::Shared)), ELOOP);
  EXPECT_EQ(error_code_of(dfs::FileLock::acquire(dir / "missing" / "x.lock", Mode::Shared)), ENOENT);
  // A lock file that cannot be opened, or a lock the system cannot give, is no holder.
  for (const int code : {ELOOP, ENOENT, ENOLCK, EACCES})
    EXPECT_FALSE(dfs::held_elsewhere(std::error_code(code, std::generic_category()))) << code;
}

// A lock path that is a link is refused by either form, whether the link points at a
// file or at nothing, and nothing is created where it points.
TEST(FsLock, NeverOpensALockFileThroughALink) {
  TempDir dir;
  write_file(dir / "real.lock", "content");
  stdfs::create_symlink(dir / "real.lock", dir / "to-file.lock");
  stdfs::create_symlink(dir / "made-elsewhere.lock", dir / "dangling.lock");
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  for (const char* name : {"to-file.lock", "dangling.lock"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_code_of(dfs::FileLock::acquire(dir / name, Mode::Exclusive)), ELOOP);
    EXPECT_EQ(error_code_of(dfs::FileLock::acquire_at(held->get(), name, Mode::Shared)), ELOOP);
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "made-elsewhere.lock")));
  EXPECT_EQ(read_file(dir / "real.lock"), "content");
  // The file itself is locked as ever.
  EXPECT_TRUE(dfs::FileLock::acquire(dir / "real.lock", Mode::Exclusive).has_value());
}

// A child process (util-linux flock) that takes a lock, says so on its standard
// output and holds it until its standard input closes.
class LockHolder {
 public:
  LockHolder(const stdfs::path& path, bool exclusive) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{"flock", exclusive ? "-x" : "-s", "-n", path.string(),
                                  "sh",    "-c",                  "echo held; read line"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "flock", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char buffer[16] = {};
    ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);  // blocks until the child holds it
    ::close(out[0]);
    held_ = n > 0 && std::string(buffer, n) == "held\n";
  }
  ~LockHolder() {
    if (stdin_ >= 0) release();
  }
  bool held() const { return held_; }
  // Lets the child end and waits for it.
  void release() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool held_ = false;
};

TEST(FsLock, ALockHeldByAnotherProcessFailsAtOnce) {
  TempDir dir;
  const auto path = dir / "admission.lock";
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "child exclusive" : "child shared");
    LockHolder child(path, exclusive);
    ASSERT_TRUE(child.held());
    auto taken = dfs::FileLock::acquire(path, Mode::Exclusive);
    EXPECT_EQ(error_code_of(taken), EWOULDBLOCK);
    EXPECT_TRUE(!taken && dfs::held_elsewhere(taken.error().io_code()));
    EXPECT_EQ(dfs::FileLock::acquire(path, Mode::Shared).has_value(), !exclusive);
    child.release();
    EXPECT_TRUE(dfs::FileLock::acquire(path, Mode::Exclusive).has_value());
  }
  // Where the caller knows what holds a lock, the refusal says so and stays a
  // contention; any other failure is left as it was.
  {
    LockHolder child(path, true);
    ASSERT_TRUE(child.held());
    const auto named = dfs::naming_holder(dfs::FileLock::acquire(path, Mode::Shared).error(), "an installation");
    EXPECT_TRUE(dfs::held_elsewhere(named.io_code()));
    EXPECT_EQ(named.message(), std::strerror(EWOULDBLOCK) + std::string(" (held by an installation)"));
    const auto other = dfs::naming_holder(dfs::FileLock::acquire(dir / "missing" / "x.lock", Mode::Shared).error(),
                                          "an installation");
    EXPECT_EQ(other.io_code().value(), ENOENT);
    EXPECT_EQ(other.message(), std::strerror(ENOENT));
  }
  // And the other way round: a lock held here refuses the child (flock -n exits 1).
  auto mine = dfs::FileLock::acquire(path, Mode::Shared);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(run({"flock", "-n", "-x", path.string(), "true"}).status, 1);
  EXPECT_EQ(run({"flock", "-n", "-s", path.string(), "true"}).status, 0);
}

// A tree that holds another mount: a bind mount of a folder of the same file system
// (the device numbers of the two are equal), a file system of its own (tmpfs), a bind
// mount of one file, and a tree whose root is a mount itself. Each is refused with the
// path of the mount before anything is removed: the mounted content and the rest of the
// tree stay whole. Without the mount the same tree goes.
TEST(FsRemoveTree, StopsAtAMountFoundBeforeTheFirstRemoval) {
  TempDir dir;
  const stdfs::path tree = dir / "tree";
  struct Case {
    const char* what;
    std::string mount_point;  // below `tree`; "" for the tree itself
    std::function<int(const stdfs::path&)> mount;
  };
  const stdfs::path user = dir / "user";
  const Case cases[] = {
      {"bind mount of a folder", "b/c/user",
       [&](const stdfs::path& at) {
         return ::mount(user.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
       }},
      {"file system of its own", "b/scratch",
       [](const stdfs::path& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"); }},
      {"bind mount of a file", "b/c/notes",
       [&](const stdfs::path& at) {
         return ::mount((user / "notes").c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
       }},
      {"the tree itself", "",
       [&](const stdfs::path& at) {
         return ::mount(user.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
       }},
  };
  const std::string failures = in_child(
      [&]() -> std::string {
        std::string out;
        auto expect = [&](bool ok, const std::string& what) {
          if (!ok) out += what + "\n";
        };
        auto held = dfs::open_directory(dir.path());
        if (!held) return "cannot open the test directory";
        for (const Case& c : cases) {
          stdfs::create_directories(user / "projects");
          write_file(user / "notes", "mine");
          write_file(user / "projects" / "game", "work");
          // Entries in folders beside the mount, listed before it and after it.
          stdfs::create_directories(tree / "a");
          stdfs::create_directories(tree / "b" / "c");
          stdfs::create_directories(tree / "z");
          write_file(tree / "a" / "first", "1");
          write_file(tree / "b" / "c" / "beside", "2");
          write_file(tree / "z" / "last", "3");
          const stdfs::path at = c.mount_point.empty() ? tree : tree / c.mount_point;
          if (c.mount_point.ends_with("notes")) {
            write_file(at, "");
          } else {
            stdfs::create_directories(at);
          }
          if (c.mount(at) != 0)
            return std::string("cannot mount for ") + c.what + ": " + std::strerror(errno);
          if (c.mount_point == "b/scratch") write_file(at / "held", "tmp");
          const auto before = contents_of(tree);
          const auto users = contents_of(user);
          const std::string expected = "mount point inside the tree to remove: " + at.string();
          for (const bool only_check : {true, false}) {
            const qel::base::Status refused =
                only_check ? dfs::check_removable_tree_at(held->get(), "tree", tree)
                           : dfs::remove_tree_at(held->get(), "tree", tree);
            const std::string trace =
                std::string(c.what) + (only_check ? " (check): " : " (removal): ");
            expect(!refused && refused.error().kind() == qel::base::ErrorKind::Refused &&
                       refused.error().message() == expected,
                   trace + (refused ? std::string("not refused") : refused.error().message()));
            expect(contents_of(tree) == before, trace + "the tree changed");
            expect(contents_of(user) == users, trace + "the mounted folder changed");
          }
          // The refusal names the path it was given for the tree, or the name alone.
          const qel::base::Status unnamed = dfs::remove_tree_at(held->get(), "tree");
          const std::string relative = c.mount_point.empty() ? "tree" : "tree/" + c.mount_point;
          expect(!unnamed && unnamed.error().message() ==
                                 "mount point inside the tree to remove: " + relative,
                 std::string(c.what) + ": " +
                     (unnamed ? std::string("not refused") : unnamed.error().message()));
          if (::umount(at.c_str()) != 0)
            return std::string("cannot unmount: ") + std::strerror(errno);
          const qel::base::Status removed = dfs::remove_tree_at(held->get(), "tree");
          expect(removed.has_value() && !stdfs::exists(tree),
                 std::string(c.what) +
                     " unmounted: " + (removed ? "left" : removed.error().message()));
          expect(contents_of(user) == users,
                 std::string(c.what) + ": the folder changed after the unmount");
          stdfs::remove_all(tree);
          stdfs::remove_all(user);
        }
        return out;
      },
      {.soft_descriptors = std::nullopt, .unprivileged = false, .private_mounts = true});
  EXPECT_EQ(failures, "");
}

// The free space of a small file system of its own, asked through a descriptor of a
// folder on it: what its blocks give, and none once it is full; the seam's answer,
// where a test gives one, in place of the file system's.
TEST(FsFreeBytes, CountsTheRoomLeftOnTheFolderFileSystem) {
  TempDir dir;
  const std::string failures = in_child(
      [&]() -> std::string {
        const stdfs::path at = dir / "small";
        stdfs::create_directory(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k") != 0)
          return std::string("cannot mount: ") + std::strerror(errno);
        stdfs::create_directory(at / "folder");
        auto held = dfs::open_directory(at / "folder", true);
        if (!held) return "cannot open the folder";
        struct statvfs space {};
        if (::statvfs(at.c_str(), &space) != 0) return "cannot ask the file system";
        std::string out;
        auto free = dfs::free_bytes(held->get());
        if (!free || *free != std::uint64_t{space.f_bavail} * space.f_frsize || *free == 0)
          out += "empty: " + (free ? std::to_string(*free) : free.error().message()) + "\n";
        // Filled to the last byte the file system takes.
        const std::string block(4096, 'x');
        auto file = dfs::open_at(held->get(), "fill", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!file) return "cannot create the filling";
        while (::write(file->get(), block.data(), block.size()) > 0) {
        }
        free = dfs::free_bytes(held->get());
        if (!free || *free != 0) out += "full: " + (free ? std::to_string(*free) : free.error().message()) + "\n";
        {
          const auto answered = qel::distribution::testing::answer_free_bytes(
              [&](int dirfd) -> std::optional<std::uint64_t> { return dirfd == held->get() ? 7 : 0; });
          free = dfs::free_bytes(held->get());
          if (!free || *free != 7) out += "answered: " + (free ? std::to_string(*free) : free.error().message()) + "\n";
        }
        free = dfs::free_bytes(held->get());
        if (!free || *free != 0) out += "answer given back: " + (free ? std::to_string(*free) : "failed") + "\n";
        return out;
      },
      {.soft_descriptors = std::nullopt, .unprivileged = false, .private_mounts = true});
  EXPECT_EQ(failures, "");
}

// A hook is reached by its name and its type together: another type under the name,
// or a name no hook has, finds nothing. A refusing hook set to fail after one call
// lets one sync through and fails the next, until it is unset.
TEST(TestHooks, AreFoundByNameAndTypeAndRefuseAfterTheirCount) {
  using qel::base::TestHook;
  EXPECT_NE(qel::base::test_hook<TestHook<bool()>>("fs.sync_directory"), nullptr);
  EXPECT_EQ(qel::base::test_hook<TestHook<std::uint64_t(int)>>("fs.sync_directory"), nullptr);
  EXPECT_EQ(qel::base::test_hook<TestHook<bool()>>("fs.no_such_hook"), nullptr);
  EXPECT_NE(qel::base::test_hook<TestHook<std::uint64_t(int)>>("fs.free_bytes"), nullptr);

  TempDir dir;
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held);
  qel::distribution::testing::fail_directory_syncs_after(1);
  const qel::base::Status first = dfs::sync_directory(held->get());
  const qel::base::Status second = dfs::sync_directory(held->get());
  const qel::base::Status third = dfs::sync_directory(held->get());
  qel::distribution::testing::fail_directory_syncs_after(std::nullopt);
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().io_error()->code(), std::error_code(EIO, std::generic_category()));
  EXPECT_FALSE(third);
  EXPECT_TRUE(dfs::sync_directory(held->get()));
}

// The umask of the process for one scope, so that a mode before it can be checked.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(FsMakeDirectories, MakesWhatIsMissingAndKeepsWhatIsThere) {
  TempDir dir;
  const Umask mask(022);
  write_file(dir / "file", "");
  stdfs::create_directory(dir / "real");
  write_file(dir / "real" / "kept", "mine");
  stdfs::create_directory_symlink("real", dir / "to-real");
  stdfs::create_symlink("nowhere", dir / "dangling");
  struct Case {
    const char* path;
    int code;  // 0: made or kept, a directory
  };
  const Case cases[] = {
      {"a/b/c", 0},          {"a/b/c", 0},           {"a/b/c/", 0},        {"real", 0},
      {"to-real/new/deeper", 0},  // links on the way are followed
      {"x/../y", 0},         {"file", ENOTDIR},      {"file/below", ENOTDIR},
      {"dangling", EEXIST},  {"to-real/kept", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const stdfs::path path = dir / c.path;
    const qel::base::Status made = dfs::make_directories(path, 0777);
    if (c.code == 0) {
      ASSERT_TRUE(made.has_value()) << made.error().message();
      EXPECT_TRUE(stdfs::is_directory(path));
    } else {
      EXPECT_EQ(error_code_of(made), c.code);
      EXPECT_EQ(made.error().message(), dfs::io_text(made.error().io_code(), path));
    }
  }
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0755u);
  EXPECT_EQ(mode_of(dir / "real" / "new" / "deeper"), 0755u);
  EXPECT_EQ(read_file(dir / "real" / "kept"), "mine");
  // Refused before anything is asked: no path names no directory.
  EXPECT_EQ(error_code_of(dfs::make_directories("", 0777)), EINVAL);
}

// The launcher's own folders are 0700 whatever the umask, a umask of 0 or one that
// takes the owner's write away included, the missing parents of a path as well; what
// is there already is kept until narrowed. Lock files are created 0600 even with no
// umask at all. The umask is the process's, so the calls run in a child.
TEST(FsMakeDirectories, PrivateFoldersAndLockFilesAreTheOwnersAlone) {
  TempDir dir;
  stdfs::create_directory(dir / "there");
  ::chmod((dir / "there").c_str(), 0755);
  const std::string outcome = in_child([&]() -> std::string {
    std::string wrong;
    auto expect = [&](const stdfs::path& path, mode_t want) {
      const mode_t got = mode_of(path);
      char text[64];
      std::snprintf(text, sizeof text, " is %04o not %04o; ", unsigned(got), unsigned(want));
      if (got != want) wrong += path.lexically_relative(dir.path()).string() + text;
    };
    auto check = [&](const std::string& what, const auto& done) {
      if (!done) wrong += what + ": " + done.error().display() + "; ";
      return done.has_value();
    };
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}}) {
      ::umask(mask);
      char tag_text[16];
      std::snprintf(tag_text, sizeof tag_text, "mask%04o", unsigned(mask));
      const std::string tag = tag_text;
      const stdfs::path top = dir / tag;
      if (check(tag + " make_private_directories",
                dfs::make_private_directories(top / "a" / "b" / "c"))) {
        for (const stdfs::path& made : {top, top / "a", top / "a" / "b", top / "a" / "b" / "c"})
          expect(made, 0700);
      }
      check(tag + " kept", dfs::make_private_directories(dir / "there"));
      expect(dir / "there", 0755);
      auto held = dfs::open_directory(top);
      if (!check(tag + " open", held)) continue;
      if (check(tag + " make_private_directory_at", dfs::make_private_directory_at(held->get(), "one")))
        expect(top / "one", 0700);
      auto random = dfs::make_random_private_directory_at(held->get(), ".stage-");
      if (check(tag + " make_random_private_directory_at", random)) expect(top / *random, 0700);
      if (mask == 0) {
        check("lock", dfs::FileLock::acquire(top / "a.lock", dfs::FileLock::Mode::Exclusive));
        expect(top / "a.lock", 0600);
        check("lock_at", dfs::FileLock::acquire_at(held->get(), "b.lock", dfs::FileLock::Mode::Shared));
        expect(top / "b.lock", 0600);
      }
    }
    return wrong;
  });
  EXPECT_EQ(outcome, "");
}

// Narrowing takes the group's and the others' bits and nothing else, through a link
// to what it names, and leaves alone what grants them nothing.
TEST(FsMakeDirectories, NarrowingLeavesOnlyTheOwnersBits) {
  TempDir dir;
  struct Case {
    const char* name;
    bool directory;
    mode_t before, after;
  };
  const Case cases[] = {
      {"shared-folder", true, 0755, 0700},  {"open-folder", true, 01777, 01700},
      {"own-folder", true, 0700, 0700},     {"read-only-folder", true, 0555, 0500},
      {"file", false, 0644, 0600},          {"setuid", false, 04755, 04700},
      {"private", false, 0600, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = dir / c.name;
    if (c.directory) stdfs::create_directory(path);
    else write_file(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    ASSERT_TRUE(dfs::narrow_to_owner(path).has_value());
    EXPECT_EQ(mode_of(path), c.after);
  }
  ::chmod((dir / "shared-folder").c_str(), 0755);
  stdfs::create_directory_symlink("shared-folder", dir / "link");
  ASSERT_TRUE(dfs::narrow_to_owner(dir / "link").has_value());
  EXPECT_EQ(mode_of(dir / "shared-folder"), 0700u);
  const auto missing = dfs::narrow_to_owner(dir / "missing");
  EXPECT_EQ(error_code_of(missing), ENOENT);
  EXPECT_EQ(missing.error().message(), dfs::io_text(missing.error().io_code(), dir / "missing"));
}

TEST(FsMakeDirectories, BelowAHeldFolderNeverThroughALink) {
  TempDir dir;
  const Umask mask(022);
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  stdfs::create_directory(dir / "real");
  stdfs::create_directory_symlink("real", dir / "to-real");
  write_file(dir / "file", "");
  auto made = dfs::make_directories_at(held->get(), "a/./b//c", 0700);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
  // The folder made is the one returned.
  ASSERT_TRUE(dfs::write_new_at(made->get(), "inside", "x", 0644).has_value());
  EXPECT_EQ(read_file(dir / "a" / "b" / "c" / "inside"), "x");
  auto again = dfs::make_directories_at(held->get(), "a/b", 0700);
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(error_code_of(dfs::make_directories_at(held->get(), "to-real/new", 0777)), ENOTDIR);
  EXPECT_FALSE(stdfs::exists(dir / "real" / "new"));
  EXPECT_EQ(error_code_of(dfs::make_directories_at(made->get(), "../../escaped", 0777)), EINVAL);
  EXPECT_FALSE(stdfs::exists(dir / "a" / "escaped"));
  auto through_file = dfs::make_directories_at(held->get(), "file/new", 0777);
  EXPECT_EQ(error_code_of(through_file), ENOTDIR);
  EXPECT_EQ(through_file.error().message(), dfs::io_text(through_file.error().io_code(), "file/new"));
}

// Each folder made is flushed in the folder that holds it, before anything is written
// into it; a folder that was there already is not flushed again.
TEST(FsMakeDirectories, EachFolderMadeIsFlushedInItsParent) {
  TempDir dir;
  const std::string root = stdfs::canonical(dir.path()).string();
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  stdfs::create_directory(dir / "there");
  struct Case {
    const char* what;
    std::function<qel::base::Status()> make;
    std::vector<std::string> flushed;  // below the test folder
  } cases[] = {
      {"a path and its missing parents", [&] { return dfs::make_directories(dir / "a/b/c/", 0777); },
       {"", "/a", "/a/b"}},
      {"a path that is there", [&] { return dfs::make_directories(dir / "a/b", 0777); }, {}},
      {"below a held folder",
       [&]() -> qel::base::Status {
         auto made = dfs::make_directories_at(held->get(), "there/x/y", 0777);
         if (!made) return std::unexpected(made.error());
         return {};
       },
       {"/there", "/there/x"}},
      {"one folder by its path", [&] { return dfs::make_directory_at(AT_FDCWD, (dir / "there" / "z").native(), 0777); },
       {"/there"}},
      {"one folder through an anchoring descriptor",
       [&]() -> qel::base::Status {
         auto anchor = dfs::open_directory(dir / "there", /*path_only=*/true);
         if (!anchor) return std::unexpected(anchor.error());
         return dfs::make_directory_at(anchor->get(), "w", 0777);
       },
       {"/there"}},
      {"a folder of a random name",
       [&]() -> qel::base::Status {
         auto made = dfs::make_random_directory_at(held->get(), ".made-", 0700);
         if (!made) return std::unexpected(made.error());
         return {};
       },
       {""}},
      {"the folders a cache opens to create",
       [&]() -> qel::base::Status {
         auto root_fd = dfs::open_directory(dir.path());
         if (!root_fd) return std::unexpected(root_fd.error());
         dfs::DirectoryCache cache(std::move(*root_fd));
         auto made = cache.open("cache/p/q", true);
         if (!made) return std::unexpected(made.error());
         return {};
       },
       {"", "/cache", "/cache/p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flushes flushes;
    const qel::base::Status made = c.make();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    std::vector<std::string> expected;
    for (const std::string& below : c.flushed) expected.push_back(root + below);
    EXPECT_EQ(flushes.take(), expected);
  }
}

// A tree is flushed deepest first, the folder named last, every file of it (or none,
// for a tree whose files were flushed as they were written) and nothing reached
// through a link or a special file.
TEST(FsFlushTree, FlushesEveryFileAndFolderDeepestFirstNeverThroughALink) {
  TempDir dir;
  const stdfs::path root = stdfs::canonical(dir.path());
  const stdfs::path tree = root / "tree";
  stdfs::create_directories(tree / "a" / "b");
  stdfs::create_directories(root / "outside");
  write_file(tree / "a" / "b" / "deep", "1");
  write_file(tree / "a" / "g", "2");
  write_file(tree / "top", "3");
  write_file(root / "outside" / "o", "4");
  write_file(tree / "unreadable", "5");
  ::chmod((tree / "unreadable").c_str(), 0200);
  stdfs::create_directory_symlink("../outside", tree / "to-outside");
  stdfs::create_symlink("../outside/o", tree / "to-o");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  auto held = dfs::open_directory(root);
  ASSERT_TRUE(held.has_value());

  const auto check = [&](const std::vector<std::string>& seen, const std::set<std::string>& expected) {
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    EXPECT_EQ(seen.size(), expected.size()) << "a flush repeated";
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), tree.string());
    // A folder comes after everything below it.
    for (std::size_t i = 0; i < seen.size(); ++i)
      for (std::size_t j = i + 1; j < seen.size(); ++j)
        EXPECT_FALSE(seen[j].starts_with(seen[i] + "/")) << seen[i] << " before " << seen[j];
  };
  const std::set<std::string> folders = {tree.string(), (tree / "a").string(), (tree / "a" / "b").string()};
  {
    Flushes flushes;
    ASSERT_TRUE(dfs::sync_tree_at(held->get(), "tree", dfs::TreeFlush::FilesAndDirectories));
    std::set<std::string> everything = folders;
    for (const char* file : {"a/b/deep", "a/g", "top", "unreadable"}) everything.insert((tree / file).string());
    check(flushes.take(), everything);
  }
  {
    Flushes flushes;
    ASSERT_TRUE(dfs::sync_tree_at(held->get(), "tree", dfs::TreeFlush::Directories));
    check(flushes.take(), folders);
  }
  {
    // The folder itself, through its own descriptor.
    auto own = dfs::open_directory(tree);
    ASSERT_TRUE(own.has_value());
    Flushes flushes;
    ASSERT_TRUE(dfs::sync_tree_at(own->get(), ".", dfs::TreeFlush::Directories, tree));
    const std::vector<std::string> seen = flushes.take();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), folders);
  }
  // A flush that fails names what it was flushing.
  qel::distribution::testing::fail_directory_syncs_after(0);
  const qel::base::Status failed = dfs::sync_tree_at(held->get(), "tree", dfs::TreeFlush::Directories);
  qel::distribution::testing::fail_directory_syncs_after(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot flush directory tree/a/b: Input/output error");
  EXPECT_EQ(error_code_of(dfs::sync_tree_at(held->get(), "missing", dfs::TreeFlush::Directories)), ENOENT);
}

// A flush interrupted by a signal is asked again, of a file as of a folder.
TEST(FsFlushTree, AFlushInterruptedByASignalIsAskedAgain) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto folder = dfs::open_directory(dir.path());
  auto file = dfs::open_file(dir / "file", O_RDONLY);
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(file.has_value());
  struct Case {
    const char* what;
    std::function<qel::base::Status()> flush;
    std::size_t asked;  // flushes asked for, two of them interrupted
  } cases[] = {
      {"a folder", [&] { return dfs::sync_directory(folder->get()); }, 3},
      {"a file", [&] { return dfs::sync_file(file->get()); }, 3},
      {"a file replaced whole", [&] { return dfs::write_atomic(dir / "file", "y", 0644); }, 4},
      {"a new file", [&] { return dfs::write_new_at(folder->get(), "new", "z", 0644); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flushes flushes(2);
    const qel::base::Status synced = c.flush();
    EXPECT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(flushes.take().size(), c.asked);
  }
  EXPECT_EQ(read_file(dir / "file"), "y");
}

TEST(FsPaths, ResolvesLinksReadsThemAndTellsTheWorkingDirectory) {
  TempDir dir;
  const stdfs::path real = stdfs::canonical(dir.path());
  stdfs::create_directories(real / "a" / "b");
  stdfs::create_directory_symlink("a/b", real / "to-b");
  stdfs::create_symlink("nowhere", real / "dangling");
  const std::string long_text(300, 'x');  // longer than a first guess of the text
  stdfs::create_symlink(long_text, real / "long");

  EXPECT_EQ(dfs::canonical(real / "to-b" / ".." / "b").value(), real / "a" / "b");
  EXPECT_EQ(dfs::canonical(real / "a" / "." / "b" / "").value(), real / "a" / "b");
  auto dangling = dfs::canonical(real / "dangling");
  EXPECT_EQ(error_code_of(dangling), ENOENT);
  EXPECT_EQ(dangling.error().message(), dfs::io_text(dangling.error().io_code(), real / "dangling"));

  EXPECT_EQ(dfs::link_text(real / "to-b").value(), "a/b");
  EXPECT_EQ(dfs::link_text(real / "long").value(), long_text);
  EXPECT_EQ(error_code_of(dfs::link_text(real / "a")), EINVAL);

  EXPECT_EQ(dfs::working_directory().value(), stdfs::current_path());
}

TEST(FsOpenFiles, SeeksDuplicatesSetsModesAndTimesRenamesAndSyncs) {
  TempDir dir;
  const Umask mask(077);
  auto held = dfs::open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  write_file(dir / "file", "abcdef");
  write_file(dir / "old", "old");
  auto file = dfs::open_file(dir / "file", O_RDWR);
  ASSERT_TRUE(file.has_value());

  ASSERT_TRUE(dfs::seek(file->get(), 4).has_value());
  auto copy = dfs::duplicate(file->get());
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(close_on_exec(copy->get()));
  EXPECT_EQ(dfs::read_prefix(copy->get(), 10).value(), "ef");  // one offset for both
  EXPECT_EQ(error_code_of(dfs::seek(file->get(), UINT64_MAX)), EINVAL);
  EXPECT_EQ(error_code_of(dfs::duplicate(-1)), EBADF);
  auto above = dfs::duplicate(file->get(), 100);
  ASSERT_TRUE(above.has_value());
  EXPECT_GE(above->get(), 100);

  // Exactly the bits given, whatever the umask.
  ASSERT_TRUE(dfs::set_exact_mode(file->get(), 0754).has_value());
  EXPECT_EQ(mode_of(dir / "file"), 0754u);

  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_TRUE(dfs::set_times(file->get(), times).has_value());
  EXPECT_EQ(dfs::status(file->get()).value().st_mtim.tv_sec, 1'000'000);
  EXPECT_TRUE(dfs::sync_file(file->get()).has_value());

  // Over what the name held, unlike `rename_noreplace`.
  ASSERT_TRUE(dfs::rename_at(held->get(), "file", held->get(), "old").has_value());
  EXPECT_EQ(read_file(dir / "old"), "abcdef");
  EXPECT_FALSE(stdfs::exists(dir / "file"));
  EXPECT_EQ(error_code_of(dfs::rename_at(held->get(), "file", held->get(), "old")), ENOENT);
}

// Makes `depth` folders "d" one inside the other inside `top` (a held folder), each
// holding a file "f" beside the next; the path of the deepest below `shown`.
std::string make_chain(int top, int depth, const std::string& shown) {
  dfs::Fd at(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  std::string path = shown;
  for (int level = 0; level < depth && at; ++level) {
    if (::mkdirat(at.get(), "d", 0755) != 0) return "";
    const int file = ::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file >= 0) ::close(file);
    at = dfs::Fd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    path += "/d";
  }
  return at ? path : "";
}

TEST(FsRemoveTree, WalksATreeDeeperThanTheDescriptorsItMayOpen) {
  TempDir dir;
  const stdfs::path tree = dir / "tree";
  // Two chains, each deeper than the descriptors the process may open, and a mount at
  // the bottom of one, then of the other: whichever the walk takes first, one of the
  // two looks climbs all the way out of a chain and down the other.
  const std::string failures = in_child(
      [&]() -> std::string {
        std::string out;
        auto held = dfs::open_directory(dir.path());
        if (!held) return "cannot open the test directory";
        stdfs::create_directories(tree / "a");
        stdfs::create_directories(tree / "b");
        auto a = dfs::open_directory(tree / "a"), b = dfs::open_directory(tree / "b");
        if (!a || !b) return "cannot open the chains";
        const std::string bottoms[] = {make_chain(a->get(), 1100, tree / "a"),
                                       make_chain(b->get(), 1100, tree / "b")};
        if (bottoms[0].empty() || bottoms[1].empty()) return "cannot make the chains";
        for (const std::string& bottom : bottoms) {
          if (::mount("tmpfs", bottom.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("cannot mount: ") + std::strerror(errno);
          for (const bool only_check : {true, false}) {
            const qel::base::Status refused = only_check ? dfs::check_removable_tree_at(held->get(), "tree", tree)
                                                         : dfs::remove_tree_at(held->get(), "tree", tree);
            if (refused || refused.error().message() != "mount point inside the tree to remove: " + bottom)
              out += std::string(only_check ? "check: " : "removal: ") +
                     (refused ? "not refused" : refused.error().message()) + "\n";
          }
          if (::umount(bottom.c_str()) != 0) return std::string("cannot unmount: ") + std::strerror(errno);
        }
        for (const std::string& bottom : bottoms)
          if (!stdfs::exists(stdfs::path(bottom).parent_path() / "f")) out += "a refusal removed\n";
        if (auto checked = dfs::check_removable_tree_at(held->get(), "tree", tree); !checked)
          out += "check: " + checked.error().message() + "\n";
        if (auto removed = dfs::remove_tree_at(held->get(), "tree", tree); !removed)
          out += "removal: " + removed.error().message() + "\n";
        if (stdfs::exists(tree)) out += "the tree is left\n";
        return out;
      },
      {.soft_descriptors = 1024, .unprivileged = false, .private_mounts = true});
  EXPECT_EQ(failures, "");
}

TEST(FsRemoveTree, RefusesAFolderSwappedWhileItWasClosed) {
  for (const bool only_check : {true, false}) {
    SCOPED_TRACE(only_check ? "check" : "removal");
    TempDir dir;
    auto held = dfs::open_directory(dir.path());
    ASSERT_TRUE(held.has_value());
    stdfs::create_directory(dir / "tree");
    auto tree = dfs::open_directory(dir / "tree");
    ASSERT_TRUE(tree.has_value());
    ASSERT_NE(make_chain(tree->get(), 100, (dir / "tree").string()), "");
    // By the time the walk climbs back to a folder it closed, the fifth on the way has
    // been put aside and another, with the user's file, has taken its name.
    const stdfs::path swapped = dir / "tree/d/d/d/d/d";
    bool swapping = true;
    qel::distribution::testing::hook<qel::base::TestHook<const stdfs::path&>>("fs.tree_walk_reopen").set([&](const stdfs::path&) {
      if (!std::exchange(swapping, false)) return;
      stdfs::rename(swapped, dir / "aside");
      stdfs::create_directory(swapped);
      write_file(swapped / "mine", "work");
    });
    const qel::base::Status walked = only_check ? dfs::check_removable_tree_at(held->get(), "tree")
                                                : dfs::remove_tree_at(held->get(), "tree");
    qel::distribution::testing::hook<qel::base::TestHook<const stdfs::path&>>("fs.tree_walk_reopen").set({});
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().kind(), qel::base::ErrorKind::Refused);
    EXPECT_EQ(walked.error().message(), "directory replaced during the walk: tree/d/d/d/d/d");
    EXPECT_EQ(read_file(swapped / "mine"), "work");
    EXPECT_FALSE(swapping);
  }
}

}  // namespace
