// The removal helpers on real trees and real processes: path identity, the idle
// check over /proc, the quarantine move, the purge listing and the journal-driven
// deletion.
#include "qel/core/app/removal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "file_checks.hpp"
#include "qel/base/fs.hpp"
#include "qel/core/app/errors.hpp"
#include "removal_fixture.hpp"
#include "seams.hpp"

namespace qel::core::removal {
namespace {

namespace fs = std::filesystem;
using distribution::testing::contents_of;
using distribution::testing::TempDir;
using distribution::testing::write_file;

constexpr const char* kId = "aabbccdd-0001-4002-8003-040506070809";

std::string failure(const Result<void>& r) { return r ? "ok" : r.error().display(); }
template <class T>
std::string failure(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

using removal_test::Sleeper;

TEST(RemovalHelpers, DirectoryLooksWithoutFollowingLinks) {
  TempDir dir;
  fs::create_directory(dir / "d");
  write_file(dir / "f", "x");
  fs::create_directory_symlink(dir / "d", dir / "link");
  EXPECT_EQ(directory(dir / "d"), Result<bool>(true));
  EXPECT_EQ(directory(dir / "missing"), Result<bool>(false));
  EXPECT_EQ(failure(directory(dir / "f")), "removal blocked: not a normal directory: " + (dir / "f").string());
  EXPECT_EQ(failure(directory(dir / "link")), "removal blocked: not a normal directory: " + (dir / "link").string());
  // A missing parent is just "nothing there"; a file as a parent is an I/O failure.
  EXPECT_EQ(directory(dir / "missing" / "x"), Result<bool>(false));
  auto through_file = directory(dir / "f" / "x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind(), RemovalError::Kind::Io);
}

TEST(RemovalHelpers, RelatedPathIsComponentWiseOrCanonical) {
  TempDir dir;
  fs::create_directories(dir / "root" / "bin");
  fs::create_directory(dir / "rootless");
  fs::create_directory_symlink(dir / "root" / "bin", dir / "alias");
  const fs::path root = dir / "root";
  struct Case {
    fs::path path;
    bool related;
  } cases[] = {
      {root, true},
      {root / "bin", true},
      {root / "not" / "there", true},
      {dir / "rootless", false},        // a longer name is not inside
      {dir / "alias", true},            // a link into the tree, by its canonical form
      {dir / "alias" / "gone", false},  // cannot be made canonical, and not inside
      {dir.path(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(related_path(c.path, root), c.related) << c.path;
  EXPECT_TRUE(related_path(root / "bin", fs::path(root.string() + "/")));
}

TEST(RemovalHelpers, RemovalPathsCheckTheIdentity) {
  TempDir dir;
  const fs::path engines = dir / "engines";
  fs::create_directory(engines);
  const fs::path canonical = fs::canonical(engines);
  struct Case {
    std::string id;
    fs::path recorded;
    std::string expected;
  } cases[] = {
      {"not-a-uuid", canonical / "not-a-uuid", "removal blocked: invalid installation UUID"},
      {"AABBCCDD-0001-4002-8003-040506070809", canonical / "AABBCCDD-0001-4002-8003-040506070809",
       "removal blocked: invalid managed root or installation identity"},
      {"{aabbccdd-0001-4002-8003-040506070809}", canonical / kId,
       "removal blocked: invalid managed root or installation identity"},
      {"aabbccdd000140028003040506070809", canonical / kId,
       "removal blocked: invalid managed root or installation identity"},
      {"00000000-0000-0000-0000-000000000000", canonical / "00000000-0000-0000-0000-000000000000",
       "removal blocked: invalid managed root or installation identity"},
      {kId, canonical / "aabbccdd-0001-4002-8003-040506070808",
       "removal blocked: registry root is not the expected managed UUID directory"},
      {kId, canonical / kId / "bin", "removal blocked: registry root is not the expected managed UUID directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(removal_paths(engines, c.id, c.recorded)), c.expected) << c.id;

  auto paths = removal_paths(engines, kId, canonical / kId);
  ASSERT_TRUE(paths) << failure(paths);
  EXPECT_EQ(paths->root, canonical / kId);
  EXPECT_EQ(paths->quarantine, canonical / (std::string(".qel-removed-") + kId));

  // The managed root itself must be a directory, not a link to one.
  fs::create_directory_symlink(engines, dir / "engines-link");
  EXPECT_EQ(failure(removal_paths(dir / "engines-link", kId, canonical / kId)),
            "removal blocked: not a normal directory: " + (dir / "engines-link").string());
  EXPECT_EQ(failure(removal_paths(dir / "missing", kId, canonical / kId)),
            "removal blocked: invalid managed root or installation identity");
}

TEST(RemovalHelpers, RequireIdleDecidesByPathThenByName) {
  const fs::path root = "/data/engines/x";
  auto p = [](pid_t pid, std::optional<fs::path> exe, std::optional<fs::path> cwd, std::string name) {
    return ProcessEntry{pid, std::move(exe), std::move(cwd), std::move(name)};
  };
  struct Case {
    const char* what;
    std::vector<ProcessEntry> processes;
    std::string expected;
  } cases[] = {
      {"empty list", {}, "removal blocked: process enumeration unavailable"},
      {"unrelated", {p(1, "/sbin/init", "/", "init"), p(7, "/usr/bin/qelx", "/tmp", "qelx")}, "ok"},
      {"executable inside",
       {p(1, "/sbin/init", "/", "init"), p(42, root / "bin/qelEditor", "/home", "qelEditor")},
       "removal blocked: process 42 is using the installation; close it first"},
      {"working directory inside", {p(43, "/bin/sh", root / "Data", "sh")},
       "removal blocked: process 43 is using the installation; close it first"},
      {"unknown location, QEL name in any case", {p(44, std::nullopt, std::nullopt, "QELEditor")},
       "removal blocked: cannot determine location of QEL process 44"},
      {"unknown location, name of three letters", {p(45, std::nullopt, std::nullopt, "qel")},
       "removal blocked: cannot determine location of QEL process 45"},
      {"unknown location, other names", {p(46, std::nullopt, std::nullopt, "qe"), p(47, std::nullopt, "/", "xqel")},
       "ok"},
      {"known executable outside, QEL name", {p(48, "/opt/qel/qelPlayer", std::nullopt, "qelPlayer")}, "ok"},
      // The kernel's link texts are compared as text, never looked up.
      {"executable unlinked since", {p(52, root.string() + "/bin/qelEditor (deleted)", "/", "qelEditor")},
       "removal blocked: process 52 is using the installation; close it first"},
      {"working directory unlinked since", {p(53, "/bin/sh", root.string() + "/Data (deleted)", "sh")},
       "removal blocked: process 53 is using the installation; close it first"},
      {"the root itself unlinked", {p(54, "/bin/sh", root.string() + " (deleted)", "sh")},
       "removal blocked: process 54 is using the installation; close it first"},
      {"a longer name", {p(55, "/bin/sh", root.string() + "y (deleted)", "sh")}, "ok"},
      {"the first in list order wins",
       {p(50, std::nullopt, std::nullopt, "qelInspector"), p(51, root / "bin/qelPlayer", root, "qelPlayer")},
       "removal blocked: cannot determine location of QEL process 50"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(require_idle(root, c.processes)), c.expected) << c.what;
}

TEST(RemovalHelpers, RequireIdleSeesARealProcessWorkingInTheTree) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  fs::create_directories(root / "Data");
  EXPECT_EQ(failure(require_idle(root)), "ok");
  {
    Sleeper child(root / "Data");
    EXPECT_EQ(failure(require_idle(root)),
              "removal blocked: process " + std::to_string(child.pid) + " is using the installation; close it first");
    const auto listed = running_processes();
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const ProcessEntry& e) {
      return e.pid == ::getpid() && e.executable && e.working_directory;
    }));
  }
  EXPECT_EQ(failure(require_idle(root)), "ok");

  // A process whose working directory was removed since, and one in a directory
  // reached through a link into the tree: the kernel's texts are judged as they are,
  // the link's own path never looked up.
  fs::create_directories(root / "Gone");
  fs::create_directory_symlink(root, dir / "alias");
  {
    Sleeper gone(root / "Gone");
    fs::remove(root / "Gone");
    EXPECT_EQ(failure(require_idle(root)),
              "removal blocked: process " + std::to_string(gone.pid) + " is using the installation; close it first");
  }
  EXPECT_FALSE(related_link_text(dir / "alias" / "Data", root));
  const ProcessEntry through_link{1, fs::path("/bin/sh"), dir / "alias" / "Data", "sh"};
  EXPECT_EQ(failure(require_idle(root, std::span(&through_link, 1))), "ok");
  EXPECT_TRUE(related_path(dir / "alias" / "Data", root));

  // An ended, unreaped child of this test (named like the test, "qel..."): not
  // running, so its unknown location blocks nothing.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(zombie) + "/exe", ec).empty()) break;
    ::usleep(10'000);
  }
  const auto listed = running_processes();
  EXPECT_FALSE(std::any_of(listed.begin(), listed.end(), [&](const ProcessEntry& e) { return e.pid == zombie; }));
  EXPECT_EQ(failure(require_idle(root)), "ok");
  ::waitpid(zombie, nullptr, 0);
}

// The kernel shows no executable and no working directory for a process whose main
// thread has left; its other thread, working in the tree, keeps the process running.
TEST(RemovalHelpers, RequireIdleSeesAProcessWhoseMainThreadHasLeft) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  fs::create_directories(root / "Data");
  removal_test::LeaderlessProcess child(root / "Data");
  ASSERT_TRUE(child.ready);
  const auto listed = running_processes();
  const auto found = std::find_if(listed.begin(), listed.end(),
                                  [&](const ProcessEntry& e) { return e.pid == child.pid; });
  ASSERT_NE(found, listed.end()) << "a process with a running thread is running";
  EXPECT_EQ(found->working_directory, root / "Data");
  EXPECT_TRUE(found->executable);
  EXPECT_EQ(failure(require_idle(root)), "removal blocked: process " + std::to_string(child.pid) +
                                             " is using the installation; close it first");
}

TEST(RemovalHelpers, QuarantineMovesOnceAndRefusesAmbiguity) {
  TempDir dir;
  const fs::path engines = fs::canonical(dir.path());
  const fs::path root = engines / kId;
  const fs::path quarantined = engines / (std::string(".qel-removed-") + kId);
  fs::create_directories(root / "bin");
  write_file(root / "bin" / "qelEditor", "e");

  ASSERT_EQ(failure(quarantine(root, quarantined)), "ok");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(quarantined / "bin" / "qelEditor"));
  // Carrying on after the move: nothing more to do.
  EXPECT_EQ(failure(quarantine(root, quarantined)), "ok");
  EXPECT_TRUE(fs::exists(quarantined / "bin" / "qelEditor"));

  fs::create_directory(root);
  EXPECT_EQ(failure(quarantine(root, quarantined)),
            "removal blocked: ambiguous removal state; both paths exist or both are missing");
  fs::remove(root);
  fs::remove_all(quarantined);
  EXPECT_EQ(failure(quarantine(root, quarantined)),
            "removal blocked: ambiguous removal state; both paths exist or both are missing");

  // A tree in use is not moved.
  fs::create_directory(root);
  {
    Sleeper child(root);
    EXPECT_EQ(failure(quarantine(root, quarantined)),
              "removal blocked: process " + std::to_string(child.pid) + " is using the installation; close it first");
  }
  EXPECT_TRUE(fs::exists(root));
  EXPECT_FALSE(fs::exists(quarantined));
}

// The rename is the move into quarantine: a flush that fails after it is a warning
// naming the quarantined tree, the move answers success, and carrying on finds it done.
TEST(RemovalHelpers, AFailedFlushAfterTheQuarantineMoveIsAWarning) {
  TempDir dir;
  const fs::path engines = fs::canonical(dir.path());
  const fs::path root = engines / kId;
  const fs::path quarantined = engines / (std::string(".qel-removed-") + kId);
  fs::create_directories(root / "bin");
  write_file(root / "bin" / "qelEditor", "e");
  ::qel::distribution::testing::CapturedWarnings warnings;
  ::qel::distribution::testing::fail_directory_syncs_after(0);
  const std::string text = failure(quarantine(root, quarantined));
  ::qel::distribution::testing::fail_directory_syncs_after(std::nullopt);
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(warnings.text(), "warning directory not flushed after renaming " + quarantined.string() +
                                 " into place: Input/output error; the change is made, but may not survive a "
                                 "system crash\n");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(quarantined / "bin" / "qelEditor"));
  EXPECT_EQ(failure(quarantine(root, quarantined)), "ok");
}

TEST(RemovalHelpers, PurgeTreeListsInComponentOrder) {
  TempDir dir;
  const fs::path q = dir / "q";
  fs::create_directories(q / "a" / "b");
  fs::create_directory(q / "a-b");
  write_file(q / "a" / "b" / "f", "1");
  write_file(q / "a" / "z", "2");
  write_file(q / "a-b" / "g", "3");
  write_file(q / "top", "4");
  auto tree = check_purge_tree(q);
  ASSERT_TRUE(tree) << failure(tree);
  const std::string json = purge_journal_json(*tree);
  EXPECT_EQ(json, R"({"a":true,"a/b":true,"a/b/f":false,"a/z":false,"a-b":true,"a-b/g":false,"top":false})");
  EXPECT_EQ(parse_purge_journal(json), tree);
  EXPECT_EQ(tree->size(), 7u);

  auto bad = parse_purge_journal(R"({"a":true,)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RemovalError::Kind::Json);
  EXPECT_EQ(failure(parse_purge_journal(R"({"a":1})")).find("invalid type"), 0u) << failure(parse_purge_journal(R"({"a":1})"));
}

TEST(RemovalHelpers, PurgeTreeRefusesUnsafeEntries) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> add;
    std::string expected;
  } cases[] = {
      {"symbolic link", [](const fs::path& q) { fs::create_symlink("/etc/passwd", q / "d" / "l"); },
       "removal blocked: unsafe or excessive quarantine tree"},
      {"directory link", [](const fs::path& q) { fs::create_directory_symlink("/", q / "root"); },
       "removal blocked: unsafe or excessive quarantine tree"},
      {"named pipe", [](const fs::path& q) { ASSERT_EQ(::mkfifo((q / "d" / "p").c_str(), 0600), 0); },
       "removal blocked: unsafe or excessive quarantine tree"},
      {"hard link", [](const fs::path& q) { fs::create_hard_link(q / "d" / "f", q / "f2"); },
       "removal blocked: cross-device or hard-linked quarantine entry"},
      {"name that is not UTF-8", [](const fs::path& q) { write_file(q / "d" / "bad\xff", "x"); },
       "removal blocked: non-Unicode quarantine path"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path q = dir / "q";
    fs::create_directories(q / "d");
    write_file(q / "d" / "f", "x");
    c.add(q);
    EXPECT_EQ(failure(check_purge_tree(q)), c.expected) << c.what;
  }
  // A device node, where the test may make one.
  if (::geteuid() == 0) {
    TempDir dir;
    fs::create_directory(dir / "q");
    if (::mknod((dir / "q" / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
      EXPECT_EQ(failure(check_purge_tree(dir / "q")), "removal blocked: unsafe or excessive quarantine tree");
    }
  }
}

TEST(RemovalHelpers, PurgeTreeEntryLimitIsInclusive) {
  TempDir dir;
  const fs::path q = dir / "q";
  fs::create_directories(q / "d");
  for (int i = 0; i < 9; ++i) write_file(q / "d" / std::to_string(i), "x");
  // Ten entries: the directory and its nine files.
  EXPECT_EQ(check_purge_tree(q, 10)->size(), 10u);
  EXPECT_EQ(failure(check_purge_tree(q, 9)), "removal blocked: unsafe or excessive quarantine tree");
}

// The limit counted over a real tree of many directories, at a size every run can
// afford (the limit is a parameter; the default is 1,000,000): exactly the limit is
// listed and deleted, one entry more is refused.
TEST(RemovalHelpers, PurgeTreeOfManyEntries) {
  constexpr std::size_t kLimit = 50'000;
  TempDir dir;
  const fs::path q = dir / "q";
  fs::create_directory(q);
  // 100 directories of 499 files: exactly 50,000 entries.
  for (int d = 0; d < 100; ++d) {
    const fs::path sub = q / std::to_string(d);
    fs::create_directory(sub);
    for (int f = 0; f < 499; ++f) write_file(sub / std::to_string(f), "");
  }
  auto tree = check_purge_tree(q, kLimit);
  ASSERT_TRUE(tree) << failure(tree);
  EXPECT_EQ(tree->size(), kLimit);
  write_file(q / "one-more", "");
  EXPECT_EQ(failure(check_purge_tree(q, kLimit)), "removal blocked: unsafe or excessive quarantine tree");
  fs::remove(q / "one-more");
  EXPECT_EQ(failure(delete_journaled(q, *tree)), "ok");
  EXPECT_FALSE(fs::exists(q));
}

TEST(RemovalHelpers, DeletionRemovesOnlyJournaledEntries) {
  TempDir dir;
  const fs::path q = dir / "q";
  auto make = [&] {
    fs::remove_all(q);
    fs::create_directories(q / "a" / "b");
    write_file(q / "a" / "b" / "f", "1");
    write_file(q / "top", "2");
  };
  make();
  const PurgeTree journal = *check_purge_tree(q);

  // Everything listed goes, and the quarantine itself.
  ASSERT_EQ(failure(delete_journaled(q, journal)), "ok");
  EXPECT_FALSE(fs::exists(q));
  // Gone already: fine.
  EXPECT_EQ(failure(delete_journaled(q, journal)), "ok");

  // Journaled entries that are gone are fine.
  make();
  fs::remove(q / "top");
  EXPECT_EQ(failure(delete_journaled(q, journal)), "ok");
  EXPECT_FALSE(fs::exists(q));

  // An entry the journal does not list, or lists as another kind, stops it there;
  // a link is never followed out of the quarantine.
  fs::create_directory(dir / "outside");
  write_file(dir / "outside" / "keep", "keep");
  constexpr const char* kUnauthorized = "removal blocked: quarantine contains paths not authorized by the purge journal";
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* expected;
  } cases[] = {
      {"added file", [&] { write_file(q / "a" / "new", "x"); }, kUnauthorized},
      {"file became a directory", [&] { fs::remove(q / "top"), fs::create_directory(q / "top"); }, kUnauthorized},
      // The listing's own rule, as for the journal.
      {"directory became a link out",
       [&] { fs::remove_all(q / "a" / "b"), fs::create_directory_symlink(dir / "outside", q / "a" / "b"); },
       "removal blocked: unsafe or excessive quarantine tree"},
  };
  for (const Case& c : cases) {
    make();
    c.change();
    EXPECT_EQ(failure(delete_journaled(q, journal)), c.expected) << c.what;
    // Refused before anything was deleted.
    EXPECT_TRUE(fs::exists(q / "a")) << c.what;
    EXPECT_TRUE(fs::exists(q)) << c.what;
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep")) << c.what;
  }
}

// Descriptors do not grow with the quarantine's shape: a wide and a deep tree, each far
// beyond the descriptors the process may open, are listed and deleted.
TEST(RemovalHelpers, WideAndDeepQuarantinesNeedFewDescriptors) {
  TempDir dir;
  const fs::path wide = dir / "wide";
  for (int i = 0; i < 5000; ++i) fs::create_directories(wide / std::to_string(i));
  write_file(wide / "17" / "f", "x");
  fs::path deep = dir / "deep";
  for (int i = 0; i < 400; ++i) deep /= "d";
  fs::create_directories(deep);
  write_file(deep / "f", "x");
  const std::string result = distribution::testing::in_child(
      [&]() -> std::string {
        for (const auto& [q, entries] : {std::pair{wide, 5001u}, std::pair{dir / "deep", 401u}}) {
          auto tree = check_purge_tree(q);
          if (!tree) return failure(tree);
          if (tree->size() != entries) return "listed " + std::to_string(tree->size());
          if (auto deleted = delete_journaled(q, *tree); !deleted) return failure(deleted);
        }
        return "ok";
      },
      {.soft_descriptors = 256});
  EXPECT_EQ(result, "ok");
  EXPECT_FALSE(fs::exists(wide));
  EXPECT_FALSE(fs::exists(dir / "deep"));
}

// A quarantine holding a user's folder mounted in it, with the same files as the folder
// it covers, so that the journal taken before the mount lists every path. The listing
// and the deletion refuse it before anything is deleted: a bind mount of the same file
// system (same device) by its path, a file system of its own by its device, and the
// quarantine mounted over as a whole too.
TEST(RemovalHelpers, PurgeStopsAtAMountInTheQuarantine) {
  TempDir dir;
  const fs::path q = dir / "q";
  const fs::path user = dir / "user";
  struct Case {
    const char* what;
    std::string at;  // below the quarantine; "" for the quarantine itself
    bool tmpfs;
    std::string expected;
  } cases[] = {
      {"bind mount", "a/user", false,
       "removal blocked: mount point inside the tree to remove: " + (q / "a/user").string()},
      {"file system of its own", "a/user", true,
       "removal blocked: cross-device or hard-linked quarantine entry"},
      {"quarantine mounted over", "", false,
       "removal blocked: mount point inside the tree to remove: " + q.string()},
  };
  const std::string failures = distribution::testing::in_child(
      [&]() -> std::string {
        std::string out;
        for (const Case& c : cases) {
          const fs::path at = c.at.empty() ? q : q / c.at;
          // The folder and the quarantine's entries where it is mounted hold the same.
          for (const fs::path& root : {user, at}) {
            fs::create_directories(root / "projects");
            write_file(root / "projects" / "game", "work");
            write_file(root / "notes", "mine");
          }
          fs::create_directories(q / "bin");
          write_file(q / "bin" / "tool", "tool");
          auto journal = check_purge_tree(q);
          if (!journal) return "journal: " + failure(journal);
          const int mounted = c.tmpfs
                                  ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m")
                                  : ::mount(user.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
          if (mounted != 0) return std::string("cannot mount: ") + std::strerror(errno);
          if (c.tmpfs) {
            fs::create_directories(at / "projects");
            write_file(at / "projects" / "game", "work");
            write_file(at / "notes", "mine");
          }
          const auto before = contents_of(q);
          const auto users = contents_of(user);
          const std::string listed = failure(check_purge_tree(q));
          const std::string deleted = failure(delete_journaled(q, *journal));
          if (listed != c.expected) out += std::string(c.what) + ": listing: " + listed + "\n";
          if (deleted != c.expected) out += std::string(c.what) + ": deletion: " + deleted + "\n";
          if (contents_of(q) != before) out += std::string(c.what) + ": the quarantine changed\n";
          if (contents_of(user) != users)
            out += std::string(c.what) + ": the user's folder changed\n";
          if (::umount(at.c_str()) != 0)
            return std::string("cannot unmount: ") + std::strerror(errno);
          fs::remove_all(q);
          fs::remove_all(user);
        }
        return out;
      },
      {.soft_descriptors = std::nullopt, .unprivileged = false, .private_mounts = true});
  EXPECT_EQ(failures, "");
}

TEST(RemovalError, TextsAndClassification) {
  struct Case {
    RemovalError error;
    std::string display;
    errors::ErrorCode code;
  } cases[] = {
      {blocked("missing registry root"), "removal blocked: missing registry root",
       errors::ErrorCode::Blocked},
      {RemovalError::worker("stopped"), "removal worker failed: stopped",
       errors::ErrorCode::Internal},
      {RemovalError(base::IoError(std::error_code(EWOULDBLOCK, std::system_category()))),
       std::error_code(EWOULDBLOCK, std::system_category()).message(), errors::ErrorCode::Busy},
      {RemovalError(storage::StorageError(storage::DatabaseError::row_not_found())),
       "database operation failed: no rows returned by a query that expected to return at least "
       "one row",
       errors::ErrorCode::Storage},
      {RemovalError(distribution::DistributionError::integrity("bin/qelEditor")),
       "target integrity check failed: bin/qelEditor", errors::ErrorCode::Integrity},
      {RemovalError(
           distribution::DistributionError::io(std::error_code(ENOENT, std::system_category()))),
       "distribution I/O: " + std::error_code(ENOENT, std::system_category()).message(),
       errors::ErrorCode::NotFound},
      {RemovalError(base::JsonError{"bad", std::nullopt}), "bad", errors::ErrorCode::Metadata},
      {RemovalError(install::InstallError(
           base::IoError(std::error_code(EWOULDBLOCK, std::system_category())))),
       std::error_code(EWOULDBLOCK, std::system_category()).message(), errors::ErrorCode::Busy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(errors::classify_error(c.error), c.code) << c.display;
  }
  EXPECT_EQ(RemovalError::worker("stopped").source(), "stopped");
  EXPECT_EQ(blocked("x").source(), std::nullopt);
}

}  // namespace
}  // namespace qel::core::removal
