// The repository a command names and the saved choice, on the generator's signed
// repositories: "consistent-ed25519", and "rotation", whose newest root
// ("4.root.json") is another root of the same publisher.
#include "qel/core/app/repository_choice.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qel/core/app/application.hpp"
#include "install_fixture.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/storage/settings.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core::repository_choice {
namespace {

namespace fs = std::filesystem;
using distribution::model::Channel;
using distribution::testing::read_file;
using distribution::testing::scenario;
using distribution::testing::TempDir;
using errors::ErrorCode;
using repository_preferences::RepositoryPreferences;
using repository_preferences::RepositorySource;
using repository_preferences::SavedRepository;

// Checks how a repository and trusted root named by a caller are matched against the saved pair,
// how a choice is verified and stored, and how the saved root identity is enforced on opening.
// Tests that need storage build a Choice, a temporary home with one signed repository and a copy
// of its root. Choices go in through set_repository_preferences, come back through the
// application, and are opened through provider. Order matters: the stored identity is that of the
// root file at the time of saving, and an open provider keeps its trust state locked until it is
// destroyed.
constexpr std::string_view kRootChanged =
    "The provisioned trust root changed. Review the publisher and save the repository again.";

// The directory is declared before the application, so destruction in reverse order closes the
// application before its files are removed.
struct Choice {
  TempDir dir;
  std::optional<Application> app;
  fs::path repository;
  fs::path root;

  explicit Choice(const char* name = "consistent-ed25519") {
    auto opened = install_test::open_home(dir.path());
    EXPECT_TRUE(opened) << opened.error();
    app.emplace(std::move(*opened));
    // Reached through a link, so that saving has something to resolve.
    fs::create_directory_symlink(scenario(name) / "repo-1", dir / "repository");
    // The expected value is the link's target, because a save is expected to store the resolved
    // path and not the spelling it was given.
    repository = fs::canonical(dir / "repository");
    fs::create_directories(dir / "roots");
    // Only the parent is resolved here: canonical needs an existing path, and root.json is not
    // copied until the next statement.
    root = fs::canonical(dir / "roots") / "root.json";
    fs::copy_file(scenario(name) / "root.json", root);
  }
  // Both paths are deliberately not in canonical form: the repository goes through the link, and
  // the root has a "." component in the middle. A save that stored them as given would not equal
  // the expected record.
  RepositoryPreferences preferences() const {
    return {RepositorySource::local((dir / "repository").string()), (dir / "roots" / "." / "root.json").string(),
            Channel::Preview};
  }
  // A failed read makes value() throw, which fails the test, so an empty optional here can only
  // mean that nothing is saved.
  std::optional<SavedRepository> saved() const { return app->repository_preferences().value(); }
};

TEST(RepositoryChoice, PathsCompareByTheirComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Comparison is purely textual and by component. "/srv/./repo/." and "/srv//repo/" both reduce
  // to "/srv/repo", since repeated separators, a trailing separator and inner "." parts do not
  // count. A leading "./" does count, ".." is not collapsed, and case matters.
  for (const Case& c : {Case{"/srv/repo", "/srv/repo", true}, Case{"/srv/repo", "/srv//repo/", true},
                        Case{"/srv/./repo/.", "/srv/repo", true}, Case{"./repo", "./repo/", true},
                        Case{"./repo", "repo", false}, Case{"/srv/repo", "srv/repo", false},
                        Case{"/srv/x/../repo", "/srv/repo", false}, Case{"/srv/Repo", "/srv/repo", false}})
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;

  const SavedRepository https{{RepositorySource::https("https://repo.example/qel/"), "/etc/qel/root.json",
                               Channel::Stable},
                              std::string(64, 'a')};
  // The root path is compared by component, so the doubled separator still matches.
  EXPECT_TRUE(names_saved(https, RepositorySource::https("https://repo.example/qel/"), "/etc/qel//root.json"));
  // A URL must match character for character: the host's case counts, and so does the final slash
  // in the next check, although a trailing slash is ignored in a local path.
  EXPECT_FALSE(names_saved(https, RepositorySource::https("https://Repo.example/qel/"), "/etc/qel/root.json"));
  EXPECT_FALSE(names_saved(https, RepositorySource::https("https://repo.example/qel"), "/etc/qel/root.json"));
  // The text is identical and only the kind of source differs, which is enough to make it another
  // repository.
  EXPECT_FALSE(names_saved(https, RepositorySource::local("https://repo.example/qel/"), "/etc/qel/root.json"));
  EXPECT_FALSE(names_saved(https, RepositorySource::https("https://repo.example/qel/"), "/etc/qel/other.json"));
}

TEST(RepositoryChoice, SavingStoresTheCanonicalVerifiedChoice) {
  Choice c;
  // Forgetting when nothing is saved is fine.
  auto none = set_repository_preferences(*c.app, std::nullopt);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, std::nullopt);

  auto saved = set_repository_preferences(*c.app, c.preferences());
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_TRUE(*saved);
  // The record combines the resolved paths and the channel with an identity computed from the root
  // file itself. The caller supplies no identity, so it has to come from the save.
  const SavedRepository expected{{RepositorySource::local(c.repository.string()), c.root.string(), Channel::Preview},
                                 distribution::trusted::root_identity(read_file(c.root))};
  EXPECT_EQ(**saved, expected);
  EXPECT_EQ(c.saved(), expected);
  // Besides the value read back, the raw text in the settings is compared, which fixes the stored
  // form as exactly what to_json produces.
  EXPECT_EQ(*storage::settings::distribution_preferences(c.app->store()).value(),
            repository_preferences::to_json(expected));

  // A missing root stores nothing.
  RepositoryPreferences missing = c.preferences();
  // Apart from this path the request is valid, so the NotFound error can only come from the absent
  // root. The earlier record must survive the failed save.
  missing.trusted_root = (c.dir / "roots" / "absent.json").string();
  auto refused = set_repository_preferences(*c.app, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::classify_error(refused.error()), ErrorCode::NotFound) << refused.error().display();
  EXPECT_EQ(c.saved(), expected);

  // A repository that is in use is not verified, so nothing is stored.
  {
    // The provider held here locks the trust state until the end of this block. Saving has to open
    // the same repository in order to verify it, and so fails.
    auto held = c.app->open_repository(RepositorySource::local(c.repository.string()), c.root);
    ASSERT_TRUE(held);
    RepositoryPreferences other = c.preferences();
    // A different channel is requested so that a write made despite the failure would show up as a
    // changed record.
    other.channel = Channel::Nightly;
    auto busy = set_repository_preferences(*c.app, other);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().display().find("trusted provider state is in use") != std::string::npos)
        << busy.error().display();
    EXPECT_EQ(c.saved(), expected);
  }
  // The provider is closed before the row is written: it can be opened right after.
  ASSERT_TRUE(set_repository_preferences(*c.app, c.preferences()));
  // The provider opened here is a temporary, released at the end of the statement.
  EXPECT_TRUE(c.app->open_repository(RepositorySource::local(c.repository.string()), c.root));

  ASSERT_TRUE(set_repository_preferences(*c.app, std::nullopt));
  EXPECT_EQ(c.saved(), std::nullopt);
}

TEST(RepositoryChoice, TheSavedRouteEnforcesTheRootIdentity) {
  Choice c("rotation");
  // Nothing saved: what is named opens.
  ASSERT_TRUE(provider(*c.app, RepositorySource::local(c.repository.string()), c.root));
  // The provider opened just before was a temporary and is already gone. Had it been kept, this
  // save would be refused because the trust state is in use.
  ASSERT_TRUE(set_repository_preferences(*c.app, c.preferences()));
  ASSERT_TRUE(provider(*c.app, RepositorySource::local(c.repository.string()), c.root));

  // The user provisions another root of the same publisher at the saved path.
  fs::copy_file(c.repository / "metadata" / "4.root.json", c.root, fs::copy_options::overwrite_existing);
  // This names the same directory, but its components differ from the saved absolute path, so it
  // does not count as the saved spelling.
  const fs::path relative = fs::relative(c.repository, fs::current_path());
  struct Case {
    const char* name;
    RepositorySource source;
    fs::path root;
    bool saved_route;
  };
  // The flag tells whether the spelling matches the saved pair by component. Adding "/" to the
  // saved path still matches, while the relative path and the link lead to the same directory
  // without matching. Only matching spellings are held to the saved identity.
  for (const Case& k : {Case{"the saved values", RepositorySource::local(c.repository.string()), c.root, true},
                        Case{"a trailing separator", RepositorySource::local(c.repository.string() + "/"), c.root,
                             true},
                        Case{"a repeated separator in the root", RepositorySource::local(c.repository.string()),
                             c.root.parent_path().string() + "//root.json", true},
                        Case{"a relative path", RepositorySource::local(relative.string()), c.root, false},
                        Case{"the link to the directory", RepositorySource::local((c.dir / "repository").string()),
                             c.root, false}}) {
    // The result lives for one iteration, so a provider opened by one case is released before the
    // next case needs the same trust state.
    auto opened = provider(*c.app, k.source, k.root);
    if (k.saved_route) {
      ASSERT_FALSE(opened) << k.name;
      EXPECT_EQ(opened.error().display(), kRootChanged) << k.name;
      EXPECT_EQ(errors::classify_error(opened.error()), ErrorCode::InvalidInput) << k.name;
    } else {
      ASSERT_TRUE(opened) << k.name << ": " << opened.error().display();
      // A pair that does not match the saved one opens with the root file as it now stands, so the
      // identity is the replacement's and not the one saved earlier.
      EXPECT_EQ(opened->root_identity(), distribution::trusted::root_identity(read_file(c.root))) << k.name;
    }
  }
}

TEST(RepositoryChoice, AnUnreadableSavedRecordFailsEveryCall) {
  Choice c;
  // The text is well-formed JSON but has no root_identity, so it fails on decoding and not on
  // parsing.
  ASSERT_TRUE(storage::settings::set_distribution_preferences(
      c.app->store(), R"({"source":{"kind":"local","path":"/srv"},"trusted_root":"/r.json","channel":"stable"})"));
  auto read = c.app->repository_preferences();
  ASSERT_FALSE(read);
  EXPECT_EQ(errors::classify_error(read.error()), ErrorCode::Metadata);
  EXPECT_TRUE(read.error().display().starts_with("distribution JSON: ")) << read.error().display();
  auto opened = provider(*c.app, RepositorySource::local(c.repository.string()), c.root);
  ASSERT_FALSE(opened);
  // The pair named here is not the one in the bad record, yet the same error comes back: provider
  // reads the saved record before it can tell whether the names match.
  EXPECT_EQ(opened.error().display(), read.error().display());
  // Saving again mends it.
  ASSERT_TRUE(set_repository_preferences(*c.app, c.preferences()));
  // Saving does not depend on decoding the old record, so a new choice can replace an unreadable
  // one.
  EXPECT_TRUE(provider(*c.app, RepositorySource::local(c.repository.string()), c.root));
}

TEST(RepositoryChoice, AMissingSettingsRowIsAStorageError) {
  Choice c;
  // The row is deleted from the database while the application is open, so the later calls run
  // against settings that no longer exist.
  install_test::sql(c.app->paths().database, "DELETE FROM settings");
  // The empty optional takes the forgetting path and the other the saving path. Both must report
  // the absent row instead of quietly creating one or claiming success.
  for (const auto& preferences : {std::optional<RepositoryPreferences>{}, std::optional(c.preferences())}) {
    auto refused = set_repository_preferences(*c.app, preferences);
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::classify_error(refused.error()), ErrorCode::Storage);
    EXPECT_EQ(refused.error().display(),
              "database operation failed: no rows returned by a query that expected to return at least one row");
  }
}

}  // namespace
}  // namespace qel::core::repository_choice
