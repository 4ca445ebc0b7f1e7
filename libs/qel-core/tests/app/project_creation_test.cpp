// Creating projects from installed content packages with a real package store, real
// signed repositories, and a real child process (a shell script) as the archive tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "content_fixture.hpp"
#include "seams.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin_store/environment.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core::testing {
namespace {

using project::ProjectError;

// The build folders of creations left in `dir`.
std::size_t build_folders(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".qel-create-")) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

TEST(ProjectCreation, CopiesAPluginFreePackageWithTheArchiveToolAndRegistersIt) {
  ContentWorld w;
  const std::string digest = w.install(kPlain);
  const fs::path destination = w.dir / "projects" / "mine";
  auto created = w.create(digest, destination);
  ASSERT_TRUE(created) << created.error().display();

  EXPECT_EQ(read_file(destination / "Content" / "readme.txt"), "a plain sample\n");
  EXPECT_EQ(created->id, "6f1c0c52-4d0e-4a55-9b4c-3f6f3d7e9a01");
  EXPECT_EQ(created->name, "Plain");
  EXPECT_EQ(created->manifest_path, fs::canonical(destination / "qelProject").string());
  EXPECT_EQ(storage::projects::get(w.app->store(), created->id).value(), *created);

  // The tool ran in the binary directory with the package's project and the
  // absolute destination; its output went to one new creation log.
  const auto logs = w.creation_logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string name = logs[0].filename().string();
  EXPECT_EQ(name.size(), std::string("create-project-").size() + 36 + 4) << name;
  const auto output = lines(read_file(logs[0]));
  ASSERT_EQ(output.size(), 6u) << read_file(logs[0]);
  EXPECT_EQ(output[0], "cwd=" + w.binary_dir.string());
  EXPECT_EQ(output[1], "arg=-instantiate-project");
  EXPECT_TRUE(output[2].starts_with("arg=" + fs::canonical(w.data() / "package-store" / "objects").string() + "/" +
                                    digest + "-"))
      << output[2];
  EXPECT_TRUE(output[2].ends_with("/project")) << output[2];
  EXPECT_EQ(output[3], "arg=-out");
  // Built under the destination's own name in a folder beside it (in the nearest one
  // that exists), which is gone once the project is in place.
  EXPECT_TRUE(output[4].starts_with("arg=" + (w.dir / ".qel-create-").string())) << output[4];
  EXPECT_TRUE(output[4].ends_with("/projects/mine")) << output[4];
  EXPECT_EQ(output[5], "to-stderr");
  EXPECT_EQ(build_folders(w.dir.path()), 0u);

  // No plugins: neither a lock nor an environment index.
  EXPECT_FALSE(fs::exists(w.data() / "plugin-environments" / created->id));

  // The same project again at another place: the UUID is registered elsewhere, and
  // the copy the tool made goes with the failed creation.
  const fs::path copy = w.dir / "projects" / "copy";
  auto again = w.create(digest, copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(project_kind(again.error()), ProjectError::Kind::Invalid);
  EXPECT_EQ(again.error().display(), "Project UUID already registered at another path; use Relocate if it was moved");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(build_folders(w.dir / "projects"), 0u);
  EXPECT_EQ(storage::projects::list(w.app->store()).value().size(), 1u);
}

TEST(ProjectCreation, AFailingToolNamesItsStatusAndItsLogAndEachRunHasItsOwnLog) {
  ContentWorld w;
  const std::string digest = w.install(kPlain);
  w.tool_exits_with(3);
  // Two creations at the same moment.
  auto first = w.start(digest, w.dir / "a");
  auto second = w.start(digest, w.dir / "b");
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  const auto logs = w.creation_logs();
  ASSERT_EQ(logs.size(), 2u);
  for (const auto* failed : {&a, &b}) {
    EXPECT_EQ(project_kind(failed->error()), ProjectError::Kind::Invalid);
    const std::string& text = failed->error().display();
    const bool names_first = text == "Engine project creation failed (exit status: 3). See " + logs[0].string() + ".";
    const bool names_second = text == "Engine project creation failed (exit status: 3). See " + logs[1].string() + ".";
    EXPECT_TRUE(names_first || names_second) << text;
  }
  EXPECT_NE(a.error().display(), b.error().display());
  for (const fs::path& log : logs) EXPECT_TRUE(read_file(log).find("arg=-instantiate-project\n") != std::string::npos);
  EXPECT_TRUE(storage::projects::list(w.app->store()).value().empty());

  // A tool killed by a signal is reported with it.
  fs::remove(w.binary_dir / "tools" / "exit-status");
  write_file(w.tool(), "#!/bin/sh\nkill -9 $$\n");
  auto killed = w.create(digest, w.dir / "c");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().display().starts_with("Engine project creation failed (signal: 9 (SIGKILL)). See "))
      << killed.error().display();
}

TEST(ProjectCreation, RefusalsBeforeTheToolRuns) {
  ContentWorld w;
  const std::string plain = w.install(kPlain);
  const std::string plugged = w.install(kPlugged);
  const std::string editor = w.install(kEditorTemplate, distribution::content::ContentKind::Template);
  const fs::path store_root = w.data() / "package-store";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string digest;
    fs::path destination;
    std::optional<std::int64_t> installation;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a digest not installed, before the installation or the destination",
       [] {}, std::string(64, 'e'), fs::path(), 999, "install this sample or template before creating a project"},
      {"a build that needs an editor it lacks", [] {}, editor, w.dir / "e", {},
       "invalid distribution metadata: content package needs Engine component editor"},
      {"plugins without a trusted repository", [] {}, plugged, w.dir / "p", {},
       "The reference project requires a trusted repository for its plugins."},
      {"a destination inside the package store", [] {}, plain, store_root / "objects", {},
       "Choose a project folder outside the managed package store."},
      {"a new folder whose nearest existing ancestor is in the store", [] {}, plain,
       store_root / "new" / "deeper", {}, "Choose a project folder outside the managed package store."},
      {"a path that climbs out of a missing folder into the store", [] {}, plain,
       store_root.parent_path() / "missing" / ".." / "package-store" / "x", {},
       "Choose a project folder outside the managed package store."},
      {"a destination that is a file",
       [&] {
         fs::create_directories(w.dir / "taken");
         std::ofstream(w.dir / "taken" / "file") << "x";
       },
       plain, w.dir / "taken" / "file", {}, std::string(project_creation::folder_is_file_text)},
      {"a destination that is a folder with something in it", [] {}, plain, w.dir / "taken", {},
       std::string(project_creation::folder_not_empty_text)},
      // /proc is there, but takes no folder: its "no such file" is not about /proc.
      {"a new folder in /proc", [] {}, plain, fs::path("/proc/qel-x"), {},
       std::string(project_creation::folder_not_creatable_text)},
      {"an archive tool behind a link",
       [&] {
         fs::rename(w.tool(), w.binary_dir / "real-tool");
         fs::create_symlink(w.binary_dir / "real-tool", w.tool());
       },
       plain, w.dir / "l", {}, "ArchiveTool must be a regular Engine executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto refused = w.create(c.digest, c.destination, {}, c.installation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.message);
    EXPECT_TRUE(w.creation_logs().empty());
  }
  // An empty destination is an I/O refusal.
  fs::remove(w.tool());
  fs::rename(w.binary_dir / "real-tool", w.tool());
  auto empty = w.create(plain, fs::path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(project_kind(empty.error()), ProjectError::Kind::Io);
  EXPECT_EQ(empty.error().display(), "cannot make an empty path absolute");
  // An empty folder that exists is the tool's to fill; a failed run leaves it as it
  // was, and nothing beside it.
  w.tool_exits_with(3);
  fs::create_directories(w.dir / "empty");
  const auto inode = [](const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
  };
  const ino_t empty_inode = inode(w.dir / "empty");
  write_file(w.tool(), std::string(kArchiveTool) + "echo partial > \"$4/partial\"; exit 3\n");
  fs::remove(w.binary_dir / "tools" / "exit-status");
  auto into_empty = w.create(plain, w.dir / "empty");
  ASSERT_FALSE(into_empty);
  EXPECT_TRUE(into_empty.error().display().starts_with("Engine project creation failed (exit status: 3)"))
      << into_empty.error().display();
  EXPECT_TRUE(fs::is_empty(w.dir / "empty"));
  EXPECT_EQ(inode(w.dir / "empty"), empty_inode);
  EXPECT_EQ(build_folders(w.dir.path()), 0u);
  w.tool_exits_with(3);
  // A sibling whose name only begins with the store's folder name is outside it.
  auto sibling = w.create(plain, w.data() / "package-store-projects" / "mine");
  ASSERT_FALSE(sibling);
  EXPECT_TRUE(sibling.error().display().starts_with("Engine project creation failed (exit status: 3)"))
      << sibling.error().display();
}

TEST(ProjectCreation, PreparesTheDeclaredPluginsAndWritesTheLockAndTheIndex) {
  ContentWorld w;
  const std::string digest = w.install(kPlugged);
  const fs::path destination = w.dir / "plugged";
  auto created = w.create(digest, destination, w.provider());
  ASSERT_TRUE(created) << created.error().display();

  const fs::path lock_path = destination / "RuntimeConfigs" / "requirements.json.lock";
  const std::string lock_bytes = read_file(lock_path);
  auto lock = distribution::plugin::parse_plugin_lock(lock_bytes);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_TRUE(lock->check_requirements(read_file(destination / "RuntimeConfigs" / "requirements.json")));
  ASSERT_EQ(lock->resolutions.size(), 1u);
  ASSERT_EQ(lock->resolutions[0].plugins.size(), 1u);
  EXPECT_EQ(lock->resolutions[0].plugins[0].id.to_string(), "acme.store.core");
  // Nothing but the lock was left in its folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(destination / "RuntimeConfigs")) ++entries;
  EXPECT_EQ(entries, 2u);

  const fs::path index_path =
      w.data() / "plugin-environments" / created->id / (base::sha256_hex(lock_bytes) + ".json");
  auto index = distribution::plugin::local::parse_plugin_environment(read_file(index_path));
  ASSERT_TRUE(index) << index.error().display();
  ASSERT_EQ(index->roots.size(), 1u);
  EXPECT_EQ(fs::path(index->roots[0]).parent_path(), fs::canonical(w.data() / "package-store" / "objects"));
  EXPECT_TRUE(fs::exists(fs::path(index->roots[0]) / "bin" / "libmain.so"));
}

TEST(ProjectCreation, AnExistingLockIsNeverReplaced) {
  ContentWorld w;
  const std::string digest = w.install(kPlugged);
  // The tool copies the project and leaves a lock of its own beside the requirements.
  write_file(w.tool(), std::string(kArchiveTool) + "echo mine > \"$4/RuntimeConfigs/requirements.json.lock\"\n");
  const fs::path destination = w.dir / "plugged";
  auto created = w.create(digest, destination, w.provider());
  ASSERT_FALSE(created);
  // The rename that never replaces refused: the tool's lock was kept.
  EXPECT_EQ(project_kind(created.error()), ProjectError::Kind::Io);
  EXPECT_EQ(created.error().project_error()->io_code(), std::errc::file_exists);
  // The failed creation leaves nothing at the destination, nor beside it.
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(build_folders(w.dir.path()), 0u);
  EXPECT_TRUE(storage::projects::list(w.app->store()).value().empty());
}

// Fills the file system `file` is on: writes to it until the disk says it is full.
std::string fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open " + file.string();
  const std::string block(65536, 'f');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    const int why = errno;
    ::close(fd);
    return why == ENOSPC ? "" : "cannot fill: " + std::string(std::strerror(why));
  }
}

// A full disk, on a small file system of its own in a private mount namespace: the
// archive tool cannot write the project, or it can and the registration then fails
// because the database cannot grow. Either way the destination is as it was (missing,
// or the empty folder the user chose, the very same folder), nothing is left beside
// it, and a retry once there is room again creates the project.
TEST(ProjectCreation, AFullDiskLeavesTheDestinationAsItWas) {
  TempDir outer;
  const fs::path disk = outer / "disk";
  fs::create_directories(disk);
  const std::string result = distribution::testing::in_child(
      [&]() -> std::string {
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=24m") != 0)
          return std::string("cannot mount: ") + std::strerror(errno);
        // The world, its database and the destinations are all on the small disk.
        ::setenv("TMPDIR", disk.c_str(), 1);
        std::string out;
        const auto check = [&](bool ok, const std::string& what) {
          if (!ok) out += what + "; ";
        };
        ContentWorld w;
        const std::string digest = w.install(kPlain);
        const fs::path missing = w.dir / "projects" / "mine";
        const fs::path empty = w.dir / "empty";
        fs::create_directories(empty);
        struct stat chosen {};
        ::lstat(empty.c_str(), &chosen);
        const auto as_it_was = [&](const std::string& when) {
          struct stat now {};
          check(!fs::exists(w.dir / "projects"), when + ": the missing destination's folder was made");
          check(::lstat(empty.c_str(), &now) == 0 && now.st_ino == chosen.st_ino && fs::is_empty(empty),
                when + ": the chosen empty folder changed");
          check(build_folders(w.dir.path()) == 0, when + ": a build folder was left");
          check(storage::projects::list(w.app->store()).value().empty(), when + ": a project was registered");
        };

        // Nothing can be written: the creation's record in the data directory, which
        // comes before the tool, or the tool's copy.
        if (std::string full = fill(w.dir / "filler"); !full.empty()) return full;
        for (const fs::path& destination : {missing, empty}) {
          auto created = w.create(digest, destination);
          check(!created && (created.error().display().starts_with("Engine project creation failed (exit status: ") ||
                             created.error().display().starts_with("No space left on device: ")),
                "a tool that cannot write: " + (created ? std::string("created") : created.error().display()));
        }
        as_it_was("the tool could not write");

        // The tool writes the project and fills the disk after it, so that the
        // registration fails.
        const std::string tool = read_file(w.tool());
        write_file(w.tool(), tool + "dd if=/dev/zero of=\"" + (w.dir / "filler").string() +
                                 "\" bs=65536 2>/dev/null\nexit 0\n");
        for (const fs::path& destination : {missing, empty}) {
          fs::remove(w.dir / "filler");
          auto created = w.create(digest, destination);
          check(!created && created.error().display().find("database or disk is full") != std::string::npos,
                "a registration on a full disk: " + (created ? std::string("created") : created.error().display()));
        }
        as_it_was("the registration failed");

        // Room again: the retries create and register both.
        fs::remove(w.dir / "filler");
        write_file(w.tool(), tool);
        auto into_empty = w.create(digest, empty);
        check(into_empty.has_value(), "retry into the empty folder: " +
                                          (into_empty ? std::string() : into_empty.error().display()));
        check(fs::exists(empty / "Content" / "readme.txt"), "the empty folder holds no project");
        if (into_empty) (void)storage::projects::forget_project(w.app->store(), into_empty->id);
        auto into_missing = w.create(digest, missing);
        check(into_missing.has_value(), "retry into the missing folder: " +
                                            (into_missing ? std::string() : into_missing.error().display()));
        check(fs::exists(missing / "Content" / "readme.txt"), "the new folder holds no project");
        check(build_folders(w.dir.path()) == 0 && build_folders(w.dir / "projects") == 0, "a build folder was left");
        return out;
      },
      {.soft_descriptors = std::nullopt, .unprivileged = false, .private_mounts = true});
  EXPECT_EQ(result, "");
}

// The records of creations under way in the data directory.
std::vector<std::string> creation_records(const fs::path& data) {
  std::vector<std::string> names;
  if (!fs::exists(data / "project-creations")) return names;
  for (const auto& entry : fs::directory_iterator(data / "project-creations"))
    names.push_back(entry.path().filename().string());
  return names;
}

// A creation killed with the launcher leaves its build folder, partly written, in the
// user's folder; the next start removes it by its record and nothing else: not a
// folder of the same kind of name that no record names, not a link put in a recorded
// folder's place nor what it points at. Creating again then succeeds.
TEST(ProjectCreation, WhatAKilledCreationLeftIsRemovedAtTheNextStart) {
  ContentWorld w;
  const std::string digest = w.install(kPlain);
  const AppPaths paths = w.app->paths();
  const std::string tool = read_file(w.tool());
  // The tool copies the project, then kills the launcher that waits for it.
  write_file(w.tool(), tool + "kill -9 $PPID\n");
  w.app.reset();
  const auto killed_creation = [&](const fs::path& destination) -> fs::path {
    const std::string ended = distribution::testing::in_child([&]() -> std::string {
      auto app = Application::open(paths);
      if (!app) return "cannot open: " + app.error().display();
      std::promise<bool> answered;
      project_creation::create_from_content(*app, digest, w.installation, destination, std::nullopt,
                                            [&](auto) { answered.set_value(true); });
      answered.get_future().wait_for(std::chrono::seconds(60));
      return "the creation answered";
    });
    EXPECT_TRUE(ended.starts_with("child ended with status 9")) << ended;
    for (const auto& entry : fs::directory_iterator(w.dir.path()))
      if (entry.path().filename().string().starts_with(".qel-create-") && !fs::is_symlink(entry.path()) &&
          entry.path().filename() != ".qel-create-Zz9Zz9")
        return entry.path();
    return {};
  };
  const fs::path linked = w.dir / "elsewhere" / "linked";
  const fs::path first = killed_creation(linked);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(fs::exists(first / "elsewhere" / "linked" / "qelProject"));
  EXPECT_EQ(creation_records(paths.data).size(), 1u);
  // That leftover is moved away into a folder of the user's, and a link put in its place.
  const fs::path users = w.dir / "users-folder";
  fs::rename(first, users);
  fs::create_directory_symlink(users, first);
  const fs::path unrecorded = w.dir / ".qel-create-Zz9Zz9";
  fs::create_directories(unrecorded);
  write_file(unrecorded / "keep", "mine");

  // The next start, killed in a creation of its own, leaves the link and the user's
  // folder, and its creation leaves a build folder of its own.
  const fs::path mine = w.dir / "projects" / "mine";
  const fs::path second = killed_creation(mine);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(second / "projects" / "mine" / "Content" / "readme.txt"));
  EXPECT_TRUE(fs::is_symlink(first));
  EXPECT_TRUE(fs::exists(users / "elsewhere" / "linked" / "qelProject"));
  EXPECT_EQ(creation_records(paths.data).size(), 1u);

  auto reopened = Application::open(paths);
  ASSERT_TRUE(reopened) << reopened.error().display();
  w.app.emplace(std::move(*reopened));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::is_symlink(first));
  EXPECT_TRUE(fs::exists(users / "elsewhere" / "linked" / "qelProject"));
  EXPECT_EQ(read_file(unrecorded / "keep"), "mine");
  EXPECT_EQ(creation_records(paths.data), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(mine));

  write_file(w.tool(), tool);
  auto created = w.create(digest, mine);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(read_file(mine / "Content" / "readme.txt"), "a plain sample\n");
  EXPECT_EQ(creation_records(paths.data), std::vector<std::string>{});
}

// Moved into place, the project's folder is not flushed in its parent and cannot be
// moved back: it stands at its destination for everyone, so it is created and
// registered, the doubt about a crash told as a warning, not a failure.
TEST(ProjectCreation, AProjectThatCannotGoBackAfterAFailedFlushIsCreated) {
  ContentWorld w;
  const std::string digest = w.install(kPlain);
  const fs::path destination = w.dir / "mine";
  const fs::path anchor = w.dir.path();
  auto after_the_move = std::make_shared<int>(0);
  auto& syncs = distribution::testing::hook<base::TestHook<bool()>>("fs.sync_directory");
  syncs.set([=]() -> std::optional<bool> {
    if (*after_the_move == 0 && !fs::exists(destination / "qelProject")) return false;
    if (++*after_the_move == 1) {
      // Something in the build folder where the project would go back.
      for (const auto& entry : fs::directory_iterator(anchor))
        if (entry.path().filename().string().starts_with(".qel-create-")) fs::create_directory(entry.path() / "mine");
    }
    return *after_the_move <= 2;
  });
  distribution::testing::CapturedWarnings warnings;
  auto created = w.create(digest, destination);
  syncs.set(nullptr);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(storage::projects::get(w.app->store(), created->id).value(), *created);
  EXPECT_EQ(read_file(destination / "Content" / "readme.txt"), "a plain sample\n");
  EXPECT_NE(warnings.text().find("warning directory not flushed after renaming " + destination.string() +
                                 " into place: Input/output error"),
            std::string::npos)
      << warnings.text();
}

TEST(ProjectCreation, ChangedRequirementsInTheCopyAreRefused) {
  ContentWorld w;
  const std::string digest = w.install(kPlugged);
  write_file(w.tool(), std::string(kArchiveTool) + "echo ' ' >> \"$4/RuntimeConfigs/requirements.json\"\n");
  auto created = w.create(digest, w.dir / "plugged", w.provider());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "The copied project requirements changed.");
  EXPECT_FALSE(fs::exists(w.dir / "plugged" / "RuntimeConfigs" / "requirements.json.lock"));
}

}  // namespace
}  // namespace qel::core::testing
