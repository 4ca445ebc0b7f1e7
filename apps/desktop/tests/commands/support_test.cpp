// support_report and support_export over a real application: the report as the page
// gets it, the export through the folder chooser under its activity, and the refusals
// that leave no file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "commands_fixture.hpp"
#include "file_checks.hpp"

namespace qel::desktop::testing {
namespace {

using Support = CommandsTest;

constexpr std::string_view kDestinationTitle = "Select support report destination";

using distribution::testing::names_in;

// "qel-launcher-support-" + a version-4 UUID in lower case + ".json".
bool report_name(const std::string& name) {
  const std::string prefix = "qel-launcher-support-";
  // The length check, 21 + 36 + 5 = 62 characters, makes the slice below exactly 36 long, so its
  // fixed positions are valid.
  if (!name.starts_with(prefix) || !name.ends_with(".json") || name.size() != prefix.size() + 36 + 5) return false;
  const std::string uuid = name.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The conditional binds more loosely than ||, so both tests after the colon apply to the
    // positions without a dash. "A" passes isxdigit and is turned down by isupper, which sees only
    // hex digits.
    if (dash ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i])) || std::isupper(uuid[i]))
      return false;
  }
  // Position 14 opens the third group (8 + 1 + 4 + 1), where a UUID holds its version digit.
  return uuid[14] == '4';
}

// An answer has three forms: a folder, an empty optional for a cancelled chooser, and an
// unexpected text for a failure. This builds the first.
platform::ChooserAnswer chosen(const fs::path& folder) { return std::optional<std::string>(folder.string()); }

TEST_F(Support, ReportIsFreshAndNamesNoPathOfTheUser) {
  const json first = result("support_report");
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["launcher_version"], "0.1.0");
  EXPECT_EQ(first["platform"], "linux");
  EXPECT_EQ(first["architecture"], "x86_64");
  EXPECT_EQ(first["cache"]["status"], "available");
  EXPECT_EQ(first["registry"]["status"], "available");
  EXPECT_EQ(first["registry"]["data"]["installations"], 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // The whole list is compared, in alphabetical order, so an added top-level field fails here as
  // surely as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "cache", "debug_build", "launcher_version", "platform",
                                            "registry", "schema_version"}));
  // Searching the raw text covers nested values as well as the fields checked above.
  EXPECT_EQ(run("support_report").json.find(home_.string()), std::string::npos);

  register_engine(make_engine("engine", "1.4.0"));
  EXPECT_EQ(result("support_report")["registry"]["data"]["installations"], 1);
  EXPECT_EQ(status()["active"], json::array()) << "support_report runs without an activity";
}

// The chooser stays open until the test answers it: meanwhile the activity is listed
// (twice for two exports) and blocks quitting; the report is collected only after the
// folder was chosen.
TEST_F(Support, ExportAsksForTheFolderFirstAndWritesAFreshReportUnderItsActivity) {
  const fs::path folder = home_ / "reports";
  fs::create_directories(folder);
  std::promise<void> answer;
  // Shared because both exports wait for the same answer, and set_value then releases them
  // together.
  std::shared_future<void> answered = answer.get_future().share();
  shell_.host->chooser = [&, answered](const platform::ChooserSpec&) {
    answered.wait();
    return chosen(folder);
  };

  std::vector<Pending> pending(2);
  for (Pending& each : pending) {
    Invoke invoke = make_invoke("support_export", json::object(), each);
    // Dispatching has to return while the chooser still waits, because this same thread gives the
    // answer further down.
    ASSERT_TRUE(dispatcher_->dispatch(invoke));
  }
  const json both = json::array({{{"label", "Export support report"}, {"count", 2}}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The activities start in their own time, so the status is polled every 2 ms for up to 30
  // seconds. On a timeout the loop just ends and the check after it reports the last state.
  while (status()["active"] != both && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(status()["active"], both);
  EXPECT_EQ(run("lifecycle_quit"), command_error("lifecycle", "Quit blocked while Launcher operations are active"));
  // Registered while the chooser is open: the exported counts include it.
  register_engine(make_engine("engine", "1.4.0"));
  // Must come before the get() calls below, which would otherwise wait for exports that cannot
  // finish.
  answer.set_value();

  std::vector<std::string> paths;
  for (Pending& each : pending) {
    const Answer exported = each.get();
    ASSERT_TRUE(exported.ok) << exported.json;
    const json value = json::parse(exported.json);
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    // Looks at the nine leading characters of the raw text to pin "path" as the first key; a
    // lookup in the parsed value would not show the order.
    EXPECT_EQ(exported.json.substr(0, 9), R"({"path":")");
    const fs::path file = value["path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_TRUE(report_name(file.filename().string())) << file;
    const std::string bytes = read_file(file);
    EXPECT_EQ(value["bytes"], bytes.size());
    EXPECT_TRUE(bytes.ends_with("}\n"));
    EXPECT_EQ(json::parse(bytes)["registry"]["data"]["installations"], 1);
    paths.push_back(file.filename().string());
  }
  // The random names come in no fixed order, so they are sorted before the comparison with the
  // folder listing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(names_in(folder), paths) << "two files, nothing else left behind";
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(status()["active"], json::array());

  // The choosers were recorded while the exports ran, so the list is read under the host's mutex.
  std::lock_guard lock(shell_.host->mutex);
  ASSERT_EQ(shell_.host->choosers.size(), 2u);
  for (const platform::ChooserSpec& spec : shell_.host->choosers) {
    EXPECT_TRUE(spec.folder);
    EXPECT_EQ(spec.title, kDestinationTitle);
    EXPECT_TRUE(spec.filter_name.empty());
  }
}

TEST_F(Support, CancelledOrRefusedExportsWriteNothing) {
  const fs::path folder = home_ / "reports";
  fs::create_directories(folder);
  const fs::path file = home_ / "report.json";
  // Known content lets the end of the test show that choosing this file as the destination did not
  // overwrite it.
  write_file(file, "keep");
  const std::string not_local = "the selected location is not a local path";
  struct Case {
    const char* what;
    platform::ChooserAnswer answer;
    Answer expected;
  };
  // Cancelling counts as success and answers null. The other four fail, and the code tells a
  // broken chooser (internal) from an unusable choice (invalid_input or not_found).
  const Case cases[] = {
      {"cancelled", std::optional<std::string>(), ok("null")},
      {"closed channel", std::unexpected(std::string(platform::closed_channel_message)),
       command_error("internal", platform::closed_channel_message)},
      {"not a local path", std::unexpected(not_local), command_error("invalid_input", not_local)},
      {"a file", chosen(file), command_error("invalid_input", "Select a directory")},
      {"missing folder", chosen(home_ / "gone"),
       command_error("not_found", "No such file or directory: " + (home_ / "gone").string())},
  };
  for (const Case& c : cases) {
    shell_.host->chooser = [&c](const platform::ChooserSpec&) { return c.answer; };
    // A new capture for each case keeps the record count from adding up over the loop.
    CapturedLog log;
    EXPECT_EQ(run("support_export"), c.expected) << c.what;
    const bool classified = !c.expected.ok;
    EXPECT_EQ(log.records().size(), classified ? 1u : 0u) << c.what;
    if (classified) {
      // The record is compared whole: it carries the code, such as code=not_found for the missing
      // folder, and neither the message nor the path.
      EXPECT_EQ(log.records()[0],
                "warning desktop command failed code=" + json::parse(c.expected.json)["code"].get<std::string>());
    }
    EXPECT_EQ(status()["active"], json::array()) << c.what;
  }
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
  EXPECT_EQ(read_file(file), "keep");
  // The file and the missing folder both lie directly in home, so a temporary file made beside
  // them would show up here.
  for (const std::string& name : names_in(home_)) EXPECT_FALSE(name.starts_with(".tmp")) << name;

  // While exiting, refused before any chooser opens.
  const std::size_t asked = shell_.host->choosers.size();
  ASSERT_EQ(run("lifecycle_quit"), ok("null"));
  EXPECT_EQ(run("support_export"), command_error("lifecycle", "Launcher is exiting or applying an application update"));
  EXPECT_EQ(shell_.host->choosers.size(), asked);
}

// A folder the user may not write into: the failure is the system's, classified, and no
// file is left there. Made and used by an unprivileged user in a child process (root
// writes into read-only folders); the child reports what differed.
TEST(SupportUnwritable, ExportIntoAFolderThatIsNotWritableWritesNothing) {
  // The child makes no assertions of its own: it returns "ok" or a text saying what went wrong,
  // and the parent compares that.
  const std::string outcome = distribution::testing::in_child(
      [] {
        TempDir tmp;
        const fs::path home = tmp.path();
        // The variables must be set before the paths are resolved from them, and they change only
        // the child's environment.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        auto paths = core::AppPaths::resolve(
            [](std::string_view name) -> std::optional<std::string> {
              const char* value = std::getenv(std::string(name).c_str());
              if (!value) return std::nullopt;
              return std::string(value);
            },
            [] { return std::nullopt; });
        if (!paths || !paths->prepare()) return std::string("no application paths");
        auto app = core::Application::open(*paths);
        if (!app) return "application: " + app.error().display();
        Shell shell;
        shell.state->set_application(std::make_shared<core::Application>(std::move(*app)));
        const fs::path locked = home / "locked";
        fs::create_directory(locked);
        // Read and execute without write: the folder can still be entered and listed by names_in,
        // while creating a file in it fails.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        shell.host->chooser = [locked](const platform::ChooserSpec&) { return chosen(locked); };
        Dispatcher dispatcher(shell.state, {shell_commands(), support_commands()});

        const Answer answer = call(dispatcher, "support_export");
        const Answer expected =
            command_error("permission_denied", std::make_error_code(std::errc::permission_denied).message());
        std::string differed;
        if (!(answer == expected)) differed += "answer " + answer.json + "; ";
        if (!names_in(locked).empty()) differed += "files were left behind; ";
        // Write access is given back before TempDir goes out of scope, so that anything left
        // inside can be removed.
        fs::permissions(locked, fs::perms::owner_all);
        return differed.empty() ? std::string("ok") : differed;
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace qel::desktop::testing
