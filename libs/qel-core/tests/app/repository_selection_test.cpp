// The application's choice of repository; built with the project layer, whose error
// these operations report.
#include "qel/core/app/application.hpp"


#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qel/core/app/errors.hpp"
#include "qel/storage/settings.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core {
namespace {

namespace fs = std::filesystem;
using distribution::testing::read_file;
using distribution::testing::scenario;
using distribution::testing::TempDir;
using repository_preferences::RepositorySource;
using repository_preferences::SavedRepository;

// Exercises the application's own reading and opening of the saved repository, including who may
// hold it and which error kind and code each failure gives. Selection sets up a fresh home and a
// copy of a scenario's root, then writes records straight into the settings, without the
// verification that a normal save performs. That lets a test store a wrong identity or broken text
// and see what configured_repository makes of it. A provider that is returned holds the
// repository's trust state, so tests drop it before opening again.
struct Selection {
  TempDir dir;
  std::optional<Application> app;
  fs::path repository;
  fs::path root;

  explicit Selection(const char* name = "consistent-ed25519") {
    AppPaths paths{dir / "data", dir / "config", dir / "cache", dir / "data" / "logs",
                   dir / "data" / "launcher.sqlite3"};
    // The directories are prepared before the application is opened, since the database path lies
    // inside the data directory.
    EXPECT_TRUE(paths.prepare());
    auto opened = Application::open(paths);
    EXPECT_TRUE(opened);
    app.emplace(std::move(*opened));
    repository = scenario(name) / "repo-1";
    root = dir / "provisioned-root.json";
    fs::copy_file(scenario(name) / "root.json", root);
  }
  // Computed from the file on each call, so the answer changes once a test replaces the root. It
  // must be called before the file is removed.
  std::string identity() const { return distribution::trusted::root_identity(read_file(root)); }
  // The identity is taken as given and not checked against the root. A failed assertion in here
  // leaves only this helper, and the calling test carries on.
  void save(std::string root_identity) {
    SavedRepository saved{{RepositorySource::local(repository.string()), root.string(),
                           distribution::model::Channel::Preview},
                          std::move(root_identity)};
    ASSERT_TRUE(storage::settings::set_distribution_preferences(app->store(), repository_preferences::to_json(saved)));
  }
  // Takes arbitrary text, so that malformed or unusual records can be stored as they are.
  void store_text(const std::string& text) {
    ASSERT_TRUE(storage::settings::set_distribution_preferences(app->store(), text));
  }
};

TEST(RepositorySelection, NothingSavedOpensNothing) {
  Selection s;
  EXPECT_EQ(s.app->repository_preferences().value(), std::nullopt);
  auto configured = s.app->configured_repository();
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().kind(), project::ProjectError::Kind::Invalid);
  EXPECT_EQ(configured.error().display(), "Configure a trusted distribution repository in Settings.");
  EXPECT_EQ(errors::classify_error(configured.error()), errors::ErrorCode::InvalidInput);
  // With nothing saved the call ends before any trust state is created on disk.
  EXPECT_FALSE(fs::exists(s.app->trust_base()));
}

TEST(RepositorySelection, TheSavedRepositoryOpensWithItsChannel) {
  Selection s;
  s.save(s.identity());
  auto saved = s.app->repository_preferences();
  // Two layers are tested: the read succeeded, and it found a record. Without the second, the
  // dereference below would be undefined.
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->root_identity, s.identity());
  {
    // The pair carries the open provider and the saved channel. Preview comes from the stored
    // record, since the call takes no argument that could supply it.
    auto configured = s.app->configured_repository();
    ASSERT_TRUE(configured) << configured.error().display();
    EXPECT_EQ(configured->first.root_identity(), s.identity());
    EXPECT_EQ(configured->second, distribution::model::Channel::Preview);
    // While it is held, a second user of the repository is refused.
    auto second = s.app->open_repository(RepositorySource::local(s.repository.string()), s.root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), project::ProjectError::Kind::PluginEnvironment);
    EXPECT_TRUE(second.error().display().starts_with(
        "invalid distribution metadata: trusted provider state is in use: "))
        << second.error().display();
    EXPECT_EQ(errors::classify_error(second.error()), errors::ErrorCode::Busy);
  }
  // The block above has ended and released its provider, so the same repository opens again.
  EXPECT_TRUE(s.app->configured_repository());
}

TEST(RepositorySelection, AReplacedRootIsRefusedAndLeftUnlocked) {
  Selection s("rotation");
  s.save(s.identity());
  // Opens once with the original root, which shows that the later refusal comes from the replaced
  // file. The temporary provider is released at once.
  ASSERT_TRUE(s.app->configured_repository());
  // The user provisions the newest root of the same publisher in place of the old one.
  fs::copy_file(s.repository / "metadata" / "4.root.json", s.root, fs::copy_options::overwrite_existing);
  // The record still holds the identity of the old root, while the file at the saved path now
  // yields another.
  auto configured = s.app->configured_repository();
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().display(),
            "The provisioned trust root changed. Review the publisher and save the repository again.");
  // The new root's trust state is free at once.
  auto reopened = s.app->open_repository(RepositorySource::local(s.repository.string()), s.root);
  ASSERT_TRUE(reopened) << reopened.error().display();
  // Here identity() reads the replaced file, so this confirms that the new root was used.
  EXPECT_EQ(reopened->root_identity(), s.identity());
  // A wrong identity in the stored text is refused the same way.
  reopened = std::unexpected(project::invalid("closed"));
  // Assigning an error to reopened has just destroyed its provider. Otherwise the next open could
  // fail because the state is in use, and not because of the identity.
  s.save(std::string(64, '0'));
  EXPECT_EQ(s.app->configured_repository().error().display(),
            "The provisioned trust root changed. Review the publisher and save the repository again.");
}

TEST(RepositorySelection, FailuresKeepTheirCauses) {
  Selection s;
  // The saved root file is gone.
  s.save(s.identity());
  // Removed only after the save, because the identity had to be computed from this file.
  fs::remove(s.root);
  auto missing = s.app->configured_repository();
  ASSERT_FALSE(missing);
  // A missing root is reported as an environment error with its own message, not as a changed
  // root, because there is no file from which to compute an identity.
  EXPECT_EQ(missing.error().kind(), project::ProjectError::Kind::PluginEnvironment);
  EXPECT_EQ(missing.error().display(), "invalid distribution metadata: trusted root must be a regular file");

  // Malformed stored text.
  s.store_text("{\"source\":");
  auto malformed = s.app->repository_preferences();
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().display().starts_with("distribution JSON: ")) << malformed.error().display();
  EXPECT_EQ(errors::classify_error(malformed.error()), errors::ErrorCode::Metadata);
  // Opening passes the read error on unchanged, so both calls show the user the same cause.
  EXPECT_EQ(s.app->configured_repository().error().display(), malformed.error().display());

  // A stored record from a later version with an extra key still reads.
  s.store_text(R"({"source":{"kind":"local","path":")" + s.repository.string() + R"("},"trusted_root":"/r","channel":"stable","root_identity":"x","pinned":true})");
  // Only reading is tested here. An identity of "x" and a root of "/r" are accepted at this stage,
  // as reading does not compare them with any file.
  EXPECT_TRUE(s.app->repository_preferences());

  // The settings row is gone: a storage failure.
  sqlite3* db = nullptr;
  // A separate connection to the same database file deletes the row behind the application's back.
  // It is closed before the application reads again.
  ASSERT_EQ(sqlite3_open(s.app->paths().database.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM settings", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto storage_failure = s.app->repository_preferences();
  ASSERT_FALSE(storage_failure);
  // An absent row is a storage failure, unlike a row with no repository saved, which reads as an
  // empty optional.
  EXPECT_EQ(storage_failure.error().kind(), project::ProjectError::Kind::Storage);
  EXPECT_EQ(errors::classify_error(storage_failure.error()), errors::ErrorCode::Storage);
}

// Building an https source from a plain http address raises no error; the refusal comes from
// open_repository. The code must be something other than Internal, so that the user is told of bad
// input or surroundings and not of a program fault.
TEST(RepositorySelection, HttpsSourcesAreCheckedWhenOpened) {
  Selection s;
  auto refused = s.app->open_repository(RepositorySource::https("http://127.0.0.1/repo/"), s.root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), project::ProjectError::Kind::PluginEnvironment);
  EXPECT_NE(errors::classify_error(refused.error()), errors::ErrorCode::Internal);
}

}  // namespace
}  // namespace qel::core

