// Support reports on a real database and a real archive cache: the document's exact
// form, sections that cannot be read, and exports into real folders.
#include "qel/core/app/support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "qel/core/app/application.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "file_checks.hpp"
#include "install_fixture.hpp"

namespace qel::core {
namespace {

namespace fs = std::filesystem;
using distribution::testing::names_in;
using distribution::testing::read_file;
using distribution::testing::TempDir;
using distribution::testing::write_file;

// A report section's data, or null when it is unavailable; its error, or null when
// it is available.
template <class T>
const T* data_of(const support::Health<T>& health) {
  // The pointer reaches into `health` itself and copies nothing, so the report must outlive what
  // this returns.
  const auto* available = std::get_if<support::Available<T>>(&health.value);
  return available ? &available->data : nullptr;
}
template <class T>
const errors::ErrorReport* error_of(const support::Health<T>& health) {
  // `Unavailable` has no type parameter: a cache section and a registry section carry the same
  // kind of error, and `T` only says which section is asked.
  const auto* unavailable = std::get_if<support::Unavailable>(&health.value);
  return unavailable ? &unavailable->error : nullptr;
}
template <class T>
bool is_available(const support::Health<T>& health) {
  return data_of(health) != nullptr;
}

// An application under a temporary home.
struct Home {
  // Must stay above `paths`, whose initializer reads `dir.path()`: members are initialized in the
  // order of their declaration.
  TempDir dir;
  AppPaths paths = install_test::home_paths(dir.path());
  // An EXPECT, because a fatal gtest assertion returns from its function with a value and so does
  // not compile in a constructor. A failed preparation is recorded and the test goes on.
  Home() { EXPECT_TRUE(paths.prepare()); }
};

// The registry section with every count at zero, in the exact key order of the document.
// `installations` has to stay first: ExportedFormKeepsItsKeysAndOrder cuts that key off the front
// and puts its own in.
const std::string kZeroRegistry =
    R"({"installations":0,"managed_installations":0,"projects":0,"pinned_projects":0,)"
    R"("pending_installations":0,"completed_installations":0,"interrupted_installations":0,)"
    R"("pending_removals":0,"quarantined_removals":0,"restoring_removals":0,"purging_removals":0,)"
    R"("queued_downloads":0,"running_downloads":0,"completed_downloads":0,"failed_downloads":0,)"
    R"("cancelled_downloads":0,"interrupted_downloads":0})";

#ifdef NDEBUG
// Follows NDEBUG as this test is compiled, so the expected texts match only when the library's own
// `debug_build` comes out the same way.
constexpr const char* kDebug = "false";
#else
constexpr const char* kDebug = "true";
#endif

TEST(SupportReport, FreshInstallationHasAnEmptyCacheAndZeroCounts) {
  Home home;
  auto app = Application::open(home.paths);
  ASSERT_TRUE(app) << app.error().display();
  const support::SupportReport report = support::support_report(*app);
  // The whole document is compared, so an added, renamed or moved key fails here and not only a
  // wrong value. `maximum_bytes` is null because no quota is set in a fresh home.
  EXPECT_EQ(report.to_json(base::json::Style::Compact),
            std::string(R"({"schema_version":1,"launcher_version":"0.1.0","platform":"linux","architecture":"x86_64",)") +
                R"("debug_build":)" + kDebug +
                R"(,"cache":{"status":"available","data":{"archive_bytes":0,"partial_bytes":0,"archive_count":0,)"
                R"("partial_count":0,"maximum_bytes":null}},"registry":{"status":"available","data":)" +
                kZeroRegistry + "}}");
  // The report names no path of the user.
  EXPECT_EQ(report.to_json(base::json::Style::Compact).find(home.dir.path().string()), std::string::npos);
}

// The exported file, byte for byte, with a section in each state: the keys in their
// order, the tag before the section's body, null for a missing quota.
TEST(SupportReport, ExportedFormKeepsItsKeysAndOrder) {
  // Five different numbers, given by position: archive bytes 5, partial bytes 3, archive count 2,
  // partial count 1, maximum 100. Two fields swapped on their way into the document would show.
  distribution::download::CacheInfo info{5, 3, 2, 1, 100};
  storage::RegistrySummary summary;
  // The one count that is set. The expected text below takes the others as zero, so it also relies
  // on a new summary starting at zero.
  summary.installations = 4;
  const errors::ErrorReport busy{errors::ErrorCode::Busy, errors::guidance(errors::ErrorCode::Busy)};
  // `base_report` is handed both sections ready made and fills in the versions, platform and build
  // itself, so this test needs no application, database or cache.
  support::SupportReport report =
      support::base_report(support::Health<distribution::download::CacheInfo>::available(info),
                           support::Health<storage::RegistrySummary>::unavailable(busy));
  // The pretty form indents by two spaces and ends at the closing brace without a newline; the
  // exported file has one more byte for that.
  EXPECT_EQ(report.to_json(base::json::Style::Pretty),
            std::string("{\n  \"schema_version\": 1,\n  \"launcher_version\": \"0.1.0\",\n  \"platform\": \"linux\",\n"
                        "  \"architecture\": \"x86_64\",\n  \"debug_build\": ") +
                kDebug +
                ",\n  \"cache\": {\n    \"status\": \"available\",\n    \"data\": {\n      \"archive_bytes\": 5,\n"
                "      \"partial_bytes\": 3,\n      \"archive_count\": 2,\n      \"partial_count\": 1,\n"
                "      \"maximum_bytes\": 100\n    }\n  },\n  \"registry\": {\n    \"status\": \"unavailable\",\n"
                "    \"error\": {\n      \"code\": \"busy\",\n      \"guidance\": \"Finish competing operations and "
                "retry.\"\n    }\n  }\n}");

  // The two states change places, so that each section has been written both as available and as
  // unavailable.
  report.cache = support::Health<distribution::download::CacheInfo>::unavailable(busy);
  report.registry = support::Health<storage::RegistrySummary>::available(summary);
  // The `substr` drops the 19 characters `{"installations":0,` from the zero registry, and the
  // literal before it supplies the same key with the value 4. The rest of the zero counts follow
  // unchanged.
  EXPECT_EQ(report.to_json(base::json::Style::Compact),
            std::string(R"({"schema_version":1,"launcher_version":"0.1.0","platform":"linux","architecture":"x86_64",)") +
                R"("debug_build":)" + kDebug +
                R"(,"cache":{"status":"unavailable","error":{"code":"busy","guidance":"Finish competing operations )"
                R"(and retry."}},"registry":{"status":"available","data":{"installations":4,)" +
                kZeroRegistry.substr(std::string_view(R"({"installations":0,)").size()) + "}}");
}

TEST(SupportReport, CountsFollowTheRegistry) {
  Home home;
  auto app = Application::open(home.paths);
  ASSERT_TRUE(app);
  auto engine = storage::installations::register_installation(app->store(), "/opt/qel/bin", std::nullopt);
  ASSERT_TRUE(engine);
  // The project has to be imported before it can be pinned, and the pin names the engine by the id
  // that registering it returned, so these three steps keep their order.
  ASSERT_TRUE(storage::projects::import_project(app->store(), "11111111-2222-4333-8444-555555555555",
                                                "/p/qelProject", "P", "1.0.0"));
  ASSERT_TRUE(storage::projects::pin_project(app->store(), "11111111-2222-4333-8444-555555555555", engine->id));
  const support::SupportReport report = support::support_report(*app);
  const auto* registry = data_of(report.registry);
  // Fatal, because the lines below dereference the pointer, which is null when the registry could
  // not be read.
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->installations, 1);
  // An engine registered by its path counts as an installation but not as a managed one, which is
  // why this stays 0 beside the 1 above.
  EXPECT_EQ(registry->managed_installations, 0);
  EXPECT_EQ(registry->projects, 1);
  EXPECT_EQ(registry->pinned_projects, 1);
}

// Each block has a home of its own, so the damage done in one cannot reach the next. Each also
// checks that the undamaged section is still available: one failing section must not take the
// other with it.
TEST(SupportReport, UnreadableSectionsAreUnavailableNotFailures) {
  {
    // The cache directory is a regular file: the cache cannot be opened, the
    // registry is still complete.
    Home home;
    auto app = Application::open(home.paths);
    ASSERT_TRUE(app);
    // The file can take this name only while there is no directory there, so neither preparing the
    // paths nor opening the application may have created the archive cache by now.
    write_file(home.paths.cache / "distribution-archives", "not a directory");
    const support::SupportReport report = support::support_report(*app);
    // Fatal, because `error_of` gives null for an available section and the lines below
    // dereference it.
    ASSERT_FALSE(is_available(report.cache));
    // The same failure is provoked directly, and its classification is the expected code. The test
    // thus demands that the report classifies the cache's own error, without fixing which code the
    // system's error leads to.
    auto opened = distribution::DownloadCache::open(home.paths.cache / "distribution-archives");
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_of(report.cache)->code, errors::classify_error(opened.error()));
    EXPECT_EQ(error_of(report.cache)->guidance, errors::guidance(error_of(report.cache)->code));
    const std::string text = report.to_json(base::json::Style::Compact);
    // The pattern stops at the opening quote of the code, since the code itself was compared
    // above.
    EXPECT_NE(text.find(R"("cache":{"status":"unavailable","error":{"code":")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("registry":{"status":"available","data":)" + kZeroRegistry), std::string::npos) << text;
  }
  {
    // The cache's maintenance lock held exclusively by a trim: unavailable as busy,
    // at once instead of waiting.
    Home home;
    auto app = Application::open(home.paths);
    ASSERT_TRUE(app);
    auto cache = distribution::DownloadCache::open(home.paths.cache / "distribution-archives");
    ASSERT_TRUE(cache) << cache.error().debug();
    // This lock is held in the same process that asks for the report, so it has to conflict
    // between two openings of the cache and not only between processes. `held` must live until the
    // report is made.
    auto held = cache->maintenance_lock(true);
    ASSERT_TRUE(held) << held.error().debug();
    const support::SupportReport report = support::support_report(*app);
    ASSERT_FALSE(is_available(report.cache));
    EXPECT_EQ(error_of(report.cache)->code, errors::ErrorCode::Busy);
    EXPECT_EQ(error_of(report.cache)->guidance, "Finish competing operations and retry.");
    EXPECT_TRUE(is_available(report.registry));
  }
  {
    // A broken database: the registry is unavailable as storage, the cache still
    // reads.
    Home home;
    auto app = Application::open(home.paths);
    ASSERT_TRUE(app);
    // The application already has the database open, so the failure comes up when the counts are
    // read. One missing table makes the whole registry section unavailable; no partial counts are
    // reported.
    install_test::sql(home.paths.database, "ALTER TABLE download_jobs RENAME TO download_jobs_gone");
    const support::SupportReport report = support::support_report(*app);
    ASSERT_FALSE(is_available(report.registry));
    EXPECT_EQ(error_of(report.registry)->code, errors::ErrorCode::Storage);
    EXPECT_TRUE(is_available(report.cache));
  }
}

TEST(SupportExport, WritesNewCompleteFilesAndNeverReplaces) {
  Home home;
  auto app = Application::open(home.paths);
  ASSERT_TRUE(app);
  const fs::path folder = home.dir / "reports";
  fs::create_directory(folder);
  // A link to the folder is followed and the written path is canonical.
  fs::create_directory_symlink(folder, home.dir / "via-link");

  auto first = support::export_support_report(*app, home.dir / "via-link");
  ASSERT_TRUE(first) << first.error().display();
  // Goes into the same folder as the first export, this time without the link, so the two files
  // have to find different names side by side.
  auto second = support::export_support_report(*app, folder);
  ASSERT_TRUE(second) << second.error().display();

  // "qel-launcher-support-" + a lower-case hyphenated version-4 UUID + ".json".
  auto well_named = [](const std::string& name) {
    constexpr std::string_view prefix = "qel-launcher-support-";
    // 21 characters of prefix, 36 of UUID and 5 of extension make 62. The exact length is what
    // makes the fixed positions used below valid.
    if (!name.starts_with(prefix) || !name.ends_with(".json") || name.size() != prefix.size() + 36 + 5) return false;
    const std::string text = name.substr(prefix.size(), 36);
    const auto uuid = distribution::model::read_uuid(text);
    // Writing the parsed UUID back must give the same text, which rules out upper case and any
    // other spelling the parser might accept. With hyphens at 8, 13, 18 and 23, position 14 is the
    // version digit and position 19 the variant digit, one of 8, 9, a or b.
    return uuid && distribution::model::canonical_uuid(*uuid) == text && text[14] == '4' &&
           std::string_view("89ab").find(text[19]) != std::string_view::npos;
  };
  for (const auto* written : {&*first, &*second}) {
    const fs::path path = written->path;
    EXPECT_EQ(path.parent_path(), fs::canonical(folder));
    EXPECT_TRUE(well_named(path.filename().string())) << path;
    const std::string bytes = read_file(path);
    // The reported size includes the final newline, so it equals the size on disk and not the
    // length of the JSON text.
    EXPECT_EQ(written->bytes, bytes.size());
    EXPECT_EQ(fs::file_size(path), bytes.size());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    // Together with the line above: exactly one newline ends the file.
    EXPECT_NE(bytes.at(bytes.size() - 2), '\n');
    // A report made now equals one exported earlier. That holds only while the document has no
    // time or random id in it and an export changes nothing that the report counts.
    EXPECT_EQ(bytes, support::support_report(*app).to_json(base::json::Style::Pretty) + "\n");
    EXPECT_TRUE(bytes.starts_with("{\n  \"schema_version\": 1,\n  \"launcher_version\": \"0.1.0\",\n")) << bytes;
  }
  EXPECT_NE(first->path, second->path);
  std::vector<std::string> names;
  // The iterator also lists names that begin with a dot, so a hidden temporary file would raise
  // the count above 2.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names.size(), 2u) << "no temporary file is left behind";
  // The path is pasted in without escaping, which is right as long as the temporary directory's
  // path has no quote or backslash.
  EXPECT_EQ(base::record::compact(*first), R"({"path":")" + first->path + R"(","bytes":)" + std::to_string(first->bytes) + "}");
}

TEST(SupportExport, RefusesWhatIsNotADirectory) {
  {
    // The block ends the application and its home before the child process below is started.
    Home home;
    auto app = Application::open(home.paths);
    ASSERT_TRUE(app);
    const fs::path file = home.dir / "report.json";
    write_file(file, "keep");

    auto into_file = support::export_support_report(*app, file);
    ASSERT_FALSE(into_file);
    EXPECT_EQ(into_file.error().display(), "Select a directory");
    EXPECT_EQ(into_file.error().kind(), support::SupportError::Kind::Io);
    // The kind is `Io`, yet the code is `InvalidInput`: classification looks further than the kind
    // of the error.
    EXPECT_EQ(errors::classify_error(into_file.error()), errors::ErrorCode::InvalidInput);
    EXPECT_EQ(read_file(file), "keep");
    // The folder that holds the selected file is searched too, as an export that fell back to the
    // file's parent would leave its traces there.
    for (const auto& entry : fs::directory_iterator(home.dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("qel-launcher-support-") || name.starts_with(".tmp")) << name;
    }

    auto missing = support::export_support_report(*app, home.dir / "gone");
    ASSERT_FALSE(missing);
    // A folder that does not exist gets a different code from a path that exists but is no
    // directory.
    EXPECT_EQ(errors::classify_error(missing.error()), errors::ErrorCode::NotFound);
  }

  // An unwritable folder fails on creating the temporary file, and leaves nothing. No
  // folder is unwritable to root, so this runs in a child that gives root up; the
  // child opens its own application (and with it the pool the export runs on, whose
  // threads a forked child does not get from this process), after this process has
  // closed its own.
  const std::string outcome = distribution::testing::in_child(
      [] {
        TempDir dir;  // the user the child now is owns it
        const AppPaths paths = install_test::home_paths(dir.path());
        // Failures travel back as text, because a gtest assertion that fails in the child is not
        // recorded in the parent process.
        if (auto prepared = paths.prepare(); !prepared)
          return "paths: " + prepared.error().display();
        auto app = Application::open(paths);
        if (!app) return "application: " + app.error().display();
        const fs::path locked = dir / "locked";
        fs::create_directory(locked);
        // Read and execute stay, so the folder can still be opened, resolved and listed. Only
        // creating an entry in it is refused, which is the step under test.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        auto refused = support::export_support_report(*app, locked);
        // Listed before anything returns, while the folder is as the export left it.
        const std::vector<std::string> left = names_in(locked);
        // Comes before the checks, so that every way out leaves a folder whose contents can be
        // deleted again.
        fs::permissions(locked, fs::perms::owner_all);
        if (refused) return std::string("exported into the unwritable folder");
        std::string outcome(errors::wire_name(errors::classify_error(refused.error())));
        // Any leftover name is appended to the code, so the single comparison in the parent checks
        // both the classification and that the folder stayed empty.
        for (const std::string& name : left) outcome += "; left " + name;
        return outcome;
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  EXPECT_EQ(outcome, errors::wire_name(errors::ErrorCode::PermissionDenied));
}

TEST(SupportError, TextsAndClassification) {
  const support::SupportError worker = support::SupportError::worker("pool stopped");
  EXPECT_EQ(worker.display(), "support worker failed: pool stopped");
  // `source` is the bare message, while `display` puts the worker prefix before it.
  EXPECT_EQ(worker.source(), "pool stopped");
  EXPECT_EQ(errors::classify_error(worker), errors::ErrorCode::Internal);
  // A JSON error shows its own message without a prefix and is classified apart from a worker
  // failure.
  const support::SupportError json = support::SupportError(base::JsonError{"bad", std::nullopt});
  EXPECT_EQ(json.display(), "bad");
  EXPECT_EQ(errors::classify_error(json), errors::ErrorCode::Metadata);
  // The report holds the code and its fixed guidance only. The message "pool stopped" does not
  // appear in it.
  EXPECT_EQ(base::record::compact(errors::ErrorReport::from_error(worker)),
            R"({"code":"internal","guidance":"Review local diagnostics and report the failure if it persists."})");
}

}  // namespace
}  // namespace qel::core
