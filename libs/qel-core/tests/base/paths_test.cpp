/*
 * Checks how the launcher's folders are worked out, created and written as JSON. `resolve` only
 * computes paths from an environment lookup and an account lookup; `prepare` then creates the
 * folders in the order data, config, cache, logs and stops at the first failure. Most tests feed
 * `resolve` a fixed map through `env_of` or `under`, and one goes through the real process
 * environment. The folders lie in temporary homes, so tests can change modes and block paths
 * freely.
 */
#include "qel/core/base/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "support.hpp"

namespace qel::core {
namespace {

namespace fs = std::filesystem;
using distribution::testing::TempDir;

// The closure owns its copy of the map. A missing name gives nullopt and an empty value gives "",
// so cases can tell unset from empty.
Environment env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// `account` is what the account lookup answers, with nullopt for no home known there.
struct ResolveCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::optional<std::string> account;
  std::string data, config, cache;  // empty data: NoDirectories
};

TEST(AppPathsResolve, FollowsTheBaseDirectoryRules) {
  // Each XDG value is judged alone: an absolute one is used, while an empty or relative one gives
  // way to the default under the home. The home is HOME if it is not empty, else the account's.
  // Without a home the whole call fails even if XDG_DATA_HOME is absolute, as config and cache
  // still need one.
  const std::vector<ResolveCase> cases = {
      {"defaults under HOME", {{"HOME", "/home/u"}}, "/acct",
       "/home/u/.local/share/qellauncher", "/home/u/.config/qellauncher", "/home/u/.cache/qellauncher"},
      {"absolute XDG values",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/config"}, {"XDG_CACHE_HOME", "/x/cache"}},
       std::nullopt, "/x/data/qellauncher", "/x/config/qellauncher", "/x/cache/qellauncher"},
      {"relative XDG values are ignored",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", "./c"}, {"XDG_CACHE_HOME", "c"}},
       std::nullopt, "/home/u/.local/share/qellauncher", "/home/u/.config/qellauncher", "/home/u/.cache/qellauncher"},
      {"empty XDG values are ignored", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, std::nullopt,
       "/home/u/.local/share/qellauncher", "/home/u/.config/qellauncher", "/home/u/.cache/qellauncher"},
      {"empty HOME falls back to the account", {{"HOME", ""}}, "/acct",
       "/acct/.local/share/qellauncher", "/acct/.config/qellauncher", "/acct/.cache/qellauncher"},
      {"unset HOME falls back to the account", {{"XDG_DATA_HOME", "/x"}}, "/acct",
       "/x/qellauncher", "/acct/.config/qellauncher", "/acct/.cache/qellauncher"},
      {"no home at all", {{"XDG_DATA_HOME", "/x"}}, std::nullopt, "", "", ""},
      {"an empty account home is no home", {}, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = AppPaths::resolve(env_of(c.env), [&] { return c.account; });
    if (c.data.empty()) {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().kind(), AppError::Kind::NoDirectories);
      EXPECT_EQ(paths.error().display(), "cannot resolve application directories");
      continue;
    }
    ASSERT_TRUE(paths) << paths.error().display();
    EXPECT_EQ(paths->data, c.data);
    EXPECT_EQ(paths->config, c.config);
    EXPECT_EQ(paths->cache, c.cache);
    // Logs and database have no setting of their own; they follow the data folder, also when
    // XDG_DATA_HOME moves it.
    EXPECT_EQ(paths->logs, fs::path(c.data) / "logs");
    EXPECT_EQ(paths->database, fs::path(c.data) / "launcher.sqlite3");
  }
}

TEST(AppPathsResolve, ReadsTheProcessEnvironmentAndTouchesNothing) {
  // The variables set below stay set for the rest of the process; the other tests here pass their
  // own environment and do not notice.
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CACHE_HOME", (home / "cache-base").c_str(), 1);
  // Without arguments the process environment is read: the relative data value is ignored, and the
  // absolute cache value is used.
  auto paths = AppPaths::resolve();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->data, home.path() / ".local/share/qellauncher");
  EXPECT_EQ(paths->config, home.path() / ".config/qellauncher");
  EXPECT_EQ(paths->cache, home / "cache-base" / "qellauncher");
  // An empty home shows that `resolve` did not even create the cache base it returned.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// The account lookup answers nothing, so the paths hang on `home` alone. Callers pass a temporary
// folder's path, with which `resolve` finds a home and the result holds a value.
AppPaths under(const fs::path& home) {
  auto paths = AppPaths::resolve(env_of({{"HOME", home.string()}}), [] { return std::nullopt; });
  return *paths;
}

TEST(AppPathsPrepare, CreatesTheDirectoriesAndAcceptsExistingOnes) {
  TempDir home;
  const AppPaths paths = under(home.path());
  ASSERT_TRUE(paths.prepare());
  for (const auto& dir : {paths.data, paths.config, paths.cache, paths.logs}) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  // Preparing makes folders only; the database file is left to whoever opens it.
  EXPECT_FALSE(fs::exists(paths.database));

  distribution::testing::write_file(paths.logs / "keep", "x");
  // A second run must succeed on existing folders and leave their contents alone.
  ASSERT_TRUE(paths.prepare());
  EXPECT_EQ(distribution::testing::read_file(paths.logs / "keep"), "x");
}

// The mask keeps the set-id and sticky bits as well, so comparing with 0700 also fails if one of
// those is set. If `stat` fails, the test is marked failed and the mode reads 0.
mode_t mode_at(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The launcher's folders, and the missing bases above them, are its user's alone
// whatever the umask; folders an earlier version left open to others are narrowed,
// only their group's and others' bits taken.
TEST(AppPathsPrepare, TheFoldersAreTheUsersAloneWhateverTheUmask) {
  // A mask of 0 removes nothing, so a default mode would stay open to others. 0277 takes the
  // owner's write bit: a folder requested with 0700 would come out as 0500, so asking for the
  // right mode at creation is not enough.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{027}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir home;
    const AppPaths paths = under(home.path());
    // The mask belongs to the whole process. It is put back before the assertion, which may leave
    // the test early.
    const mode_t old = ::umask(mask);
    auto prepared = paths.prepare();
    ::umask(old);
    ASSERT_TRUE(prepared) << prepared.error().display();
    for (const fs::path& dir : {paths.data, paths.config, paths.cache, paths.logs, paths.data.parent_path()})
      EXPECT_EQ(mode_at(dir), 0700u) << dir;
  }
  TempDir home;
  const AppPaths paths = under(home.path());
  // Folders that already exist, each open to others in a different way; 0705, for example, opens
  // the logs to others but not to the group.
  const std::pair<const fs::path*, mode_t> earlier[] = {
      {&paths.data, 0755}, {&paths.config, 0777}, {&paths.cache, 0750}, {&paths.logs, 0705}};
  for (const auto& [dir, mode] : earlier) {
    fs::create_directories(*dir);
    ASSERT_EQ(::chmod(dir->c_str(), mode), 0);
  }
  ASSERT_EQ(::chmod(paths.data.parent_path().c_str(), 0755), 0);
  ASSERT_TRUE(paths.prepare());
  for (const auto& [dir, mode] : earlier) EXPECT_EQ(mode_at(*dir), 0700u) << *dir;
  // The base above is not the launcher's.
  EXPECT_EQ(mode_at(paths.data.parent_path()), 0755u);
}

TEST(AppPathsPrepare, StopsAtTheFirstFailureAndKeepsWhatWasCreated) {
  TempDir home;
  const AppPaths paths = under(home.path());
  fs::create_directories(paths.data);
  // A plain file where the last folder belongs makes exactly that step fail, after the other three
  // are done.
  distribution::testing::write_file(paths.logs, "not a directory");
  auto prepared = paths.prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(prepared.error().display().starts_with("cannot prepare application directories: "))
      << prepared.error().display();
  EXPECT_EQ(prepared.error().display(),
            "cannot prepare application directories: " + prepared.error().io_error()->display());
  // The display is the prefix plus the I/O error's text, while the source is that text alone.
  EXPECT_EQ(prepared.error().source(), prepared.error().io_error()->display());
  EXPECT_TRUE(fs::is_directory(paths.data));
  EXPECT_TRUE(fs::is_directory(paths.config));
  EXPECT_TRUE(fs::is_directory(paths.cache));
  // The file in the way is neither removed nor replaced.
  EXPECT_TRUE(fs::is_regular_file(paths.logs));
}

// As an unprivileged user in a child process: root ignores directory permissions.
TEST(AppPathsPrepare, ReportsAReadOnlyParent) {
  TempDir home;
  ::chmod(home.path().c_str(), 0777);
  // The home is open to everyone, so `.local`, made read-only below, is the one obstacle for the
  // unprivileged child.
  const AppPaths paths = under(home.path());
  fs::create_directories(home / ".local");
  fs::permissions(home / ".local", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string result = distribution::testing::in_child(
      [&]() -> std::string {
        auto prepared = paths.prepare();
        if (prepared) return "prepared";
        return prepared.error().io_error() && prepared.error().io_error()->errno_value() == EACCES
                   ? "denied"
                   : prepared.error().display();
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  fs::permissions(home / ".local", fs::perms::owner_all);
  EXPECT_EQ(result, "denied");
  // The child could have created the config folder in the open home, so its absence shows that
  // `prepare` stopped at data.
  EXPECT_FALSE(fs::exists(paths.config)) << "config comes after data";
}

TEST(AppPathsJson, KeysInOrderAndInvalidUtf8Refused) {
  AppPaths paths{"/d", "/c", "/k", "/d/logs", "/d/launcher.sqlite3"};
  EXPECT_EQ(*paths.to_json(),
            R"({"data":"/d","config":"/c","cache":"/k","logs":"/d/logs","database":"/d/launcher.sqlite3"})");
  // The byte 0xff cannot occur in UTF-8. Such a path is refused as a whole instead of being
  // written with a replacement character.
  paths.cache = "/k\xff";
  auto json = paths.to_json();
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "path contains invalid UTF-8 characters");
  // Valid text beyond ASCII is written as it is, and the quote is escaped.
  paths.cache = "/caf\xc3\xa9\"q";
  EXPECT_EQ(*paths.to_json(), R"({"data":"/d","config":"/c","cache":"/café\"q","logs":"/d/logs","database":"/d/launcher.sqlite3"})");
}

}  // namespace
}  // namespace qel::core
