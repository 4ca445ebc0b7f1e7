// get_settings, set_theme, diagnostics and startup_snapshot over the real database.
#include "commands_fixture.hpp"

namespace qel::desktop::testing {
namespace {

using Settings = CommandsTest;

// Runs against a fresh database, so the first read gives the default "system"; the later steps
// build on the "dark" stored in between.
TEST_F(Settings, ThemeRoundTripAndDiagnostics) {
  EXPECT_EQ(run("get_settings"), ok(R"({"theme":"system"})"));
  EXPECT_EQ(run("set_theme", {{"theme", "dark"}}), ok(R"({"theme":"dark"})"));
  EXPECT_EQ(run("get_settings"), ok(R"({"theme":"dark"})"));

  const fs::path data = home_ / "data" / "qellauncher";
  // The answer is compared as text, so key order and spacing count here, not just the values. Logs
  // and the database lie under the data folder; config and cache have folders of their own.
  const std::string expected = std::string(R"({"version":"0.1.0","platform":"linux","architecture":"x86_64",)") +
                               R"("database_ready":true,"paths":{"data":")" + data.string() + R"(","config":")" +
                               (home_ / "config" / "qellauncher").string() + R"(","cache":")" +
                               (home_ / "cache" / "qellauncher").string() + R"(","logs":")" +
                               (data / "logs").string() + R"(","database":")" +
                               (data / "launcher.sqlite3").string() + R"("}})";
  EXPECT_EQ(run("diagnostics"), ok(expected));
  // The snapshot must carry the diagnostics object with the very text that command gives alone,
  // which is why the same string is reused.
  EXPECT_EQ(run("startup_snapshot"), ok(R"({"settings":{"theme":"dark"},"diagnostics":)" + expected + "}"));
}

TEST_F(Settings, ThemeArgumentIsOneOfThreeTexts) {
  EXPECT_EQ(run("set_theme", {{"theme", "Dark"}}),
            argument_error("invalid args `theme` for command `set_theme`: unknown variant `Dark`, expected one of "
                           "`system`, `light`, `dark`"));
  EXPECT_EQ(run("set_theme", json::object()),
            argument_error("invalid args `theme` for command `set_theme`: command set_theme missing required key theme"));
  // A number is refused too; only the refusal is checked, and its wording is left open.
  EXPECT_EQ(run("set_theme", {{"theme", 1}}).ok, false);
  EXPECT_EQ(run("get_settings"), ok(R"({"theme":"system"})")) << "a refused argument changes nothing";
}

TEST_F(Settings, MissingSettingsRowFailsEveryCommandAsStorage) {
  // With the row gone, set_theme has to fail like the reads do: it does not create the row anew.
  sql("DELETE FROM settings");
  const Answer missing = command_error("storage", kRowNotFound);
  EXPECT_EQ(run("get_settings"), missing);
  EXPECT_EQ(run("set_theme", {{"theme", "light"}}), missing);
  EXPECT_EQ(run("diagnostics"), missing);
  EXPECT_EQ(run("startup_snapshot"), missing);
}

}  // namespace
}  // namespace qel::desktop::testing
