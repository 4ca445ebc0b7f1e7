// The command error value: its JSON form byte for byte, the classification of real
// core errors, and the one warning record a classification writes.
#include <gtest/gtest.h>

#include "qel/core/app/application.hpp"
#include "qel/core/base/logging.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/desktop/activation.hpp"
#include "qel/desktop/command_error.hpp"
#include "qel/desktop/lifecycle.hpp"
#include "qel/desktop/updater.hpp"
#include "shell_fixture.hpp"
#include "support.hpp"

namespace qel::desktop {
namespace {

using testing::CapturedLog;

// Each message goes through module(), then both outputs are compared as whole strings, so a change
// of key order, spacing or escape form fails. into() must give a failed answer carrying the same
// text as serialize().
TEST(CommandError, JsonFormIsCodeThenMessageEscaped) {
  struct Case {
    std::string message;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", R"({"code":"io","message":""})"},
      {"say \"no\"", R"({"code":"io","message":"say \"no\""})"},
      {"line one\nline two\r\n", R"({"code":"io","message":"line one\nline two\r\n"})"},
      {"back\\slash\ttab", R"({"code":"io","message":"back\\slash\ttab"})"},
      {std::string("nul\0bell\x07", 9), R"({"code":"io","message":"nul\u0000bell\u0007"})"},
      {"caf\xC3\xA9 /path", "{\"code\":\"io\",\"message\":\"caf\xC3\xA9 /path\"}"},
      // Outside bytes in a display text (a path) still give valid JSON.
      {"bad \xFF byte", "{\"code\":\"io\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) {
    const CommandError error = CommandError::module("io", c.message);
    EXPECT_EQ(error.serialize(), c.json);
    EXPECT_EQ(error.into(), (Answer{false, c.json}));
  }
}

// The first error comes from a real store lookup, the later ones are built by hand. The log is
// compared as a whole list, so a second record for one error fails as surely as a missing one.
TEST(CommandError, ClassifiesRealCoreErrorsWithOneWarningEach) {
  ::qel::distribution::testing::TempDir dir;
  core::AppPaths paths{dir / "data", dir / "config", dir / "cache", dir / "data" / "logs",
                       dir / "data" / "launcher.sqlite3"};
  ASSERT_TRUE(paths.prepare());
  auto app = core::Application::open(paths);
  ASSERT_TRUE(app) << app.error().display();
  ASSERT_NE(app->projects(), nullptr);

  // The capture begins after the application has opened, so that the lists compared below start
  // with the first classification.
  CapturedLog log;
  // A project id that is not registered: the store's row-not-found error.
  auto opened = app->projects()->open("0f6c3a52-4f1e-4a4b-9a57-3a4e64d4b1c2", std::nullopt,
                                      core::engine::Tool::Editor, false);
  ASSERT_FALSE(opened);
  const CommandError storage = CommandError::classified(opened.error());
  EXPECT_EQ(storage.code, "storage");
  // Classifying adds a code but keeps the error's own display text, which is what the page gets to
  // show.
  EXPECT_EQ(storage.message, opened.error().display());
  EXPECT_NE(storage.message.find("no rows returned"), std::string::npos) << storage.message;
  EXPECT_EQ(log.records(), std::vector<std::string>{"warning desktop command failed code=storage"});

  // An I/O error wrapped in the application's error type: its code must still come from the
  // permission_denied inside.
  const core::AppError app_error = core::AppError(
      qel::base::IoError(std::make_error_code(std::errc::permission_denied), "no access"));
  struct Case {
    CommandError error;
    std::string_view code;
    std::string message;
  };
  // The classifications happen while this list is built, not in the loop below. A braced list is
  // evaluated left to right, so the order of the rows is the order of the warnings.
  const std::vector<Case> cases = {
      {CommandError::classified(::qel::distribution::DistributionError::invalid("bad size")),
       "metadata", "invalid distribution metadata: bad size"},
      {CommandError::classified(
           qel::base::IoError(std::make_error_code(std::errc::resource_unavailable_try_again), "held")),
       "busy", "held"},
      {CommandError::classified(app_error), "permission_denied", app_error.display()},
      {CommandError::classified(TaskFailure{"background task failed: gone"}), "internal",
       "background task failed: gone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.message;
    EXPECT_EQ(c.error.message, c.message);
  }
  // The capture is never emptied, so the storage warning from above still stands first, before the
  // four from the list.
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "warning desktop command failed code=storage",
                               "warning desktop command failed code=metadata",
                               "warning desktop command failed code=busy",
                               "warning desktop command failed code=permission_denied",
                               "warning desktop command failed code=internal",
                           }));
}

// These errors get their code from the module that makes them and are not classified, so none of
// them may leave a warning.
TEST(CommandError, ModuleCodesWriteNoRecord) {
  CapturedLog log;
  // The message that each module's failure function gives when it is called without one.
  const std::string poisoned = "poisoned lock: another task failed inside";
  struct Case {
    CommandError error;
    std::string json;
  };
  const std::vector<Case> cases = {
      {lifecycle::failure(), R"({"code":"lifecycle","message":")" + poisoned + "\"}"},
      {lifecycle::failure(lifecycle::quit_blocked_message),
       R"({"code":"lifecycle","message":"Quit blocked while Launcher operations are active"})"},
      {platform::failure(), R"({"code":"platform","message":")" + poisoned + "\"}"},
      {platform::failure("Selected path is not Unicode"),
       R"({"code":"platform","message":"Selected path is not Unicode"})"},
      {updater::error(), R"({"code":"launcher_update","message":")" + poisoned + "\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.serialize(), c.json);
  // The capture was opened before the list was built, so this covers both making the errors and
  // serializing them.
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace qel::desktop
