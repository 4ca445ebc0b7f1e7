// The engine registry over a real database file and real build directories.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "manager_fixture.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/storage/installations.hpp"

namespace qel::core::engine::test {
namespace {

using distribution::testing::numbered;
using EngineRegistry = ManagerTest;

// Reads the table straight from the store, so a test sees the saved rows without the build
// inspection that the manager's list() adds. A failed read throws, which ends the test with the
// storage error instead of letting it compare against an empty vector.
std::vector<storage::InstallationRecord> rows(const storage::Store& store) {
  auto list = storage::installations::list(store);
  if (!list) throw std::runtime_error(list.error().display());
  return *list;
}

// Rows come back in registration order, and the default stays with the first row when a second
// build arrives. Build b has only the Player, which shows that a single tool is enough for a build
// to be accepted and inspected without a diagnostic.
TEST_F(EngineRegistry, TheFirstBuildBecomesTheDefaultAndStaysIt) {
  const fs::path a = make_build(tmp_ / "a", {Tool::Editor});
  const fs::path b = make_build(tmp_ / "b", {Tool::Player});
  ok(manager().register_build(a));
  ok(manager().register_build(b));
  auto list = ok(manager().list());
  ASSERT_EQ(list.size(), 2u);
  // The stored path is the canonical one, so the expectation must be canonicalized too; the
  // temporary directory may itself be reached through a link.
  EXPECT_EQ(list[0].binary_dir, fs::canonical(a).native());
  EXPECT_TRUE(list[0].is_default);
  EXPECT_FALSE(list[1].is_default);
  EXPECT_FALSE(list[0].managed);
  ASSERT_TRUE(list[1].build);
  EXPECT_EQ(list[1].build->tools, std::vector<Tool>{Tool::Player});
  EXPECT_EQ(list[1].diagnostic, std::nullopt);
}

// The canonical directory identifies a build. Registering through the link and then directly must
// therefore update one row and keep its id, which other records or callers may hold.
TEST_F(EngineRegistry, TheSameBuildThroughALinkIsOneRowThatMayGainItsSdkRoot) {
  const fs::path root = tmp_ / "engine";
  const fs::path bin = make_build(root / "Output" / "Bin" / "Dev", {Tool::Editor});
  fs::create_directory_symlink(bin, tmp_ / "link");
  ok(manager().register_build(tmp_ / "link"));
  auto first = rows(store());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].binary_dir, fs::canonical(bin).native());
  // No SDK root exists above the build yet, so the column is null. This is the starting point for
  // the update that follows.
  EXPECT_EQ(first[0].sdk_root, std::nullopt);

  // The root appears only after the first registration. The second call finds it three levels
  // above the build directory (Dev, Bin, Output, engine) and fills the column that was null.
  make_sdk_root(root, "2.0.1");
  ok(manager().register_build(bin));
  auto second = rows(store());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_EQ(second[0].sdk_root, fs::canonical(root).native());
  EXPECT_EQ(ok(manager().list())[0].build->source_version, "2.0.1");

  // A later registration that finds no root keeps the one stored.
  fs::remove(root / "version.txt");
  // With version.txt gone the root is no longer recognized, so this call has nothing to offer for
  // the column.
  ok(manager().register_build(bin));
  EXPECT_EQ(rows(store())[0].sdk_root, fs::canonical(root).native());
}

TEST_F(EngineRegistry, ManagedDirectoriesAreNotExternalBuilds) {
  // No "engines" directory yet: nothing to compare with.
  ok(manager().register_build(make_build(tmp_ / "external", {Tool::Editor})));

  // The refused area is the "engines" directory under the data directory. Real tools are put in it
  // so that the refusal comes from the location and not from a missing executable.
  const fs::path managed = data() / "engines";
  make_build(managed, {Tool::Editor});
  make_build(managed / "0f0e0d0c-aaaa-4bbb-8ccc-000000000001", {Tool::Editor});
  make_build(tmp_ / "engines-sibling", {Tool::Editor});  // a name prefix is not inside
  fs::create_directory_symlink(managed / "0f0e0d0c-aaaa-4bbb-8ccc-000000000001", tmp_ / "sneaky");
  // Three shapes are refused: the directory itself, a build below it, and a link whose own path
  // lies outside but resolves inside. The last one passes only if links are resolved before the
  // paths are compared.
  for (const fs::path& refused :
       {managed, managed / "0f0e0d0c-aaaa-4bbb-8ccc-000000000001", tmp_ / "sneaky"}) {
    EXPECT_EQ(display(manager().register_build(refused)),
              "Managed engine directories cannot be registered as external builds")
        << refused;
  }
  ok(manager().register_build(tmp_ / "engines-sibling"));
  // The two rows are "external" and "engines-sibling"; none of the three refusals left one behind.
  EXPECT_EQ(rows(store()).size(), 2u);
}

TEST_F(EngineRegistry, RefusalsWriteNothing) {
  fs::create_directory(tmp_ / "empty");
  EXPECT_EQ(display(manager().register_build(tmp_ / "empty")),
            "Directory has no QEL Editor or Player executable");
  // A missing path keeps its operating system error, unlike an existing directory without tools,
  // which gets a message of its own.
  auto missing = manager().register_build(tmp_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->code(), std::errc::no_such_file_or_directory);

  // Another process in an installation transaction: busy at once.
  const fs::path build = make_build(tmp_ / "a", {Tool::Editor});
  {
    // The lock lives only in this block. Its release at the closing brace is what lets the
    // registration at the end of the test succeed.
    ForeignLock held(transaction_lock_path(), LOCK_EX);
    ASSERT_TRUE(held.acquired());
    auto busy = manager().register_build(build);
    ASSERT_FALSE(busy);
    ASSERT_EQ(busy.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(busy.error().io_error()->code(), std::errc::resource_unavailable_try_again);
    // No row with id 1 exists at this point, yet the answer is "busy" and not "row not found": the
    // lock is tried before the row is looked up.
    auto busy_unregister = manager().unregister(1);
    ASSERT_FALSE(busy_unregister);
    EXPECT_EQ(busy_unregister.error().io_error()->code(), std::errc::resource_unavailable_try_again);
  }
  // One check covers the refusals above: the empty directory, the missing path and the held lock.
  EXPECT_TRUE(rows(store()).empty());
  ok(manager().register_build(build));  // the lock file is reused once free
  EXPECT_EQ(rows(store()).size(), 1u);
}

TEST_F(EngineRegistry, UnregisteringTheDefaultElectsTheLowestRemainingId) {
  for (const char* name : {"a", "b", "c"}) ok(manager().register_build(make_build(tmp_ / name, {Tool::Editor})));
  auto before = rows(store());
  // The first registered build is the default, so removing it forces a new choice between the two
  // rows left.
  ok(manager().unregister(before[0].id));
  auto after = rows(store());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, before[1].id);
  EXPECT_TRUE(after[0].is_default);
  EXPECT_FALSE(after[1].is_default);

  // Removing the same id again is an error and not a silent success, and it arrives as a storage
  // error with its text unchanged.
  auto unknown = manager().unregister(before[0].id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineError::Kind::Storage);
  EXPECT_EQ(unknown.error().display(), kRowNotFound);
}

// A build that breaks after registration must not make the whole listing fail: its row stays,
// without a build but with the reason. The two cases differ on purpose, one directory losing its
// only tool and the other vanishing entirely, because each gives a different diagnostic.
TEST_F(EngineRegistry, ABrokenBuildIsListedWithItsDiagnostic) {
  const fs::path stripped = make_build(tmp_ / "stripped", {Tool::Editor});
  const fs::path gone = make_build(tmp_ / "gone", {Tool::Player});
  ok(manager().register_build(stripped));
  ok(manager().register_build(gone));
  fs::remove(stripped / "qelEditor");
  fs::remove_all(gone);

  auto list = ok(manager().list());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].build, std::nullopt);
  EXPECT_EQ(list[0].diagnostic, "Directory has no QEL Editor or Player executable");
  EXPECT_EQ(list[1].build, std::nullopt);
  EXPECT_EQ(list[1].diagnostic, std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// Builds inspected at once (here backwards, on threads of their own) keep their rows'
// order and each its own diagnostic.
TEST_F(EngineRegistry, ManyBuildsInspectedAtOnceKeepTheirOrderAndDiagnostics) {
  std::vector<fs::path> builds;
  for (int i = 0; i < 60; ++i) {
    builds.push_back(make_build(tmp_ / numbered("b", i), {i % 2 ? Tool::Editor : Tool::Player}));
    ok(manager().register_build(builds.back()));
  }
  // Indices 0, 7, 14 and so on up to 56 lose their directory, so nine broken rows are scattered
  // among the intact ones.
  for (int i = 0; i < 60; i += 7) fs::remove_all(builds[static_cast<std::size_t>(i)]);
  // The caller may supply the runner that inspects the builds. It receives the number of items and
  // a function to call with each index, so results have to be stored by index and not by order of
  // completion.
  auto list = manager().list([](std::size_t n, const std::function<void(std::size_t)>& item) {
    distribution::testing::backwards_on_threads(n, item);
  });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 60u);
  for (int i = 0; i < 60; ++i) {
    const Installation& at = (*list)[static_cast<std::size_t>(i)];
    // Row 0 has no predecessor to compare with; from row 1 on, the ids must rise strictly.
    if (i > 0) {
      EXPECT_LT((*list)[static_cast<std::size_t>(i) - 1].id, at.id);
    }
    if (i % 7 == 0) {
      EXPECT_EQ(at.build, std::nullopt) << i;
      EXPECT_EQ(at.diagnostic, std::make_error_code(std::errc::no_such_file_or_directory).message()) << i;
    } else {
      ASSERT_TRUE(at.build) << i << ": " << at.diagnostic.value_or("");
      // Comparing the directory proves that the result belongs to this row. Checking only that a
      // build is present would miss two results that had been swapped.
      EXPECT_EQ(at.build->binary_dir, fs::canonical(builds[static_cast<std::size_t>(i)]).native()) << i;
      EXPECT_EQ(at.diagnostic, std::nullopt) << i;
    }
  }
}

TEST_F(EngineRegistry, ManagedRowsAreFlaggedAndEveryListingIsLogged) {
  const fs::path managed = make_build(data() / "engines" / "u1" / "bin", {Tool::Editor});
  {
    // The managed row is inserted through the storage layer because register_build refuses paths
    // under "engines". It is committed before the external build is registered, so it is the first
    // row and becomes the default.
    auto tx = store().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(storage::installations::insert_managed(
        *tx, fs::canonical(managed).native(), fs::canonical(data() / "engines" / "u1").native(),
        "0f0e0d0c-aaaa-4bbb-8ccc-000000000001", "r1", std::string(64, 'a')));
    ASSERT_TRUE(tx->commit());
  }
  ok(manager().register_build(make_build(tmp_ / "external", {Tool::Player})));

  // The ring holds eight messages, more than the one expected, so an extra line would show up in
  // the count instead of pushing the first one out.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = std::make_shared<spdlog::logger>("qel_launcher::performance", sink);
  // spdlog throws when a name is registered twice, so the existing logger has to go before the
  // capturing one takes its place.
  spdlog::drop("qel_launcher::performance");  // the one earlier listings made
  spdlog::register_logger(logger);
  auto list = manager().list();
  // Dropped again right after the listing, before any assertion can leave the test, so that later
  // tests do not log into this sink.
  spdlog::drop("qel_launcher::performance");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].managed);
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_FALSE((*list)[1].managed);
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  // The searched text stops at "database_us=" because the measured time after it changes from run
  // to run.
  EXPECT_NE(lines[0].find("engine registry listed operation=engine_list installation_count=2 "
                          "database_us="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("outcome=success"), std::string::npos);
}

TEST_F(EngineRegistry, JsonFormsKeepTheirKeyOrder) {
  // The last directory name, "Shipping", comes back as the configuration in the JSON below.
  const fs::path bin = make_build(tmp_ / "Shipping", {Tool::Editor, Tool::Mcp});
  ok(manager().register_build(bin));
  fs::create_directory(tmp_ / "gone");
  ok(manager().register_build(make_build(tmp_ / "gone", {Tool::Player})));
  fs::remove_all(tmp_ / "gone");
  auto list = ok(manager().list());
  const std::string dir = fs::canonical(bin).native();
  // The whole text is compared because the order of the keys is part of what is checked. Absent
  // values must appear as null and not be left out. The id is 1 because this is the first row of a
  // fresh database.
  EXPECT_EQ(base::record::compact(list[0]),
            R"({"id":1,"binary_dir":")" + dir +
                R"(","sdk_root":null,"is_default":true,"managed":false,"build":{"binary_dir":")" +
                dir +
                R"(","sdk_root":null,"source_version":null,"configuration":"Shipping","tools":["editor","mcp"]},"diagnostic":null})");
  const auto broken = nlohmann::ordered_json::parse(base::record::compact(list[1]));
  EXPECT_TRUE(broken["build"].is_null());
  EXPECT_EQ(broken["diagnostic"], "No such file or directory");
}

}  // namespace
}  // namespace qel::core::engine::test
