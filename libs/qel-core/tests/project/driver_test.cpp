// The qelproject driver run as a child process on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "manifest_fixture.hpp"
#include "support.hpp"

namespace qel::core::project {
namespace {

namespace fs = std::filesystem;
using distribution::testing::read_file;
using distribution::testing::run;
using distribution::testing::TempDir;
using distribution::testing::write_file;
using testing::manifest_text;

// QELPROJECT has to be defined by the build as a string holding the path of the driver executable.
const std::string driver = QELPROJECT;

TEST(QelProjectDriver, ReadPrintsCompactJsonOrTheError) {
  TempDir dir;
  write_file(dir / "qelProject", manifest_text("string %Description{\"d\"}\n"));
  // The project folder is passed here and the manifest file itself further down; the driver
  // accepts both.
  const auto ok = run({driver, "read", dir.path().native()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Demo","description":"d",)"
                    R"("engine_version":"1.4.0","manifest_path":")" +
                        (dir / "qelProject").native() +
                        R"(","plugin_requirements":null,"runtime_plugins":"RuntimeConfigs/Plugins.ddl"})");
  write_file(dir / "qelProject", "Project { }");
  const auto bad = run({driver, "read", (dir / "qelProject").native()});
  EXPECT_EQ(bad.status, 1);
  // The error text is expected on standard output, with status 1 telling it apart from a result. A
  // missing argument gives status 2 instead.
  EXPECT_EQ(bad.out, "Missing FormatVersion");
  EXPECT_EQ(run({driver, "read"}).status, 2);
}

// The input uses CRLF line ends and starts with two byte order marks. The output must keep the
// CRLFs of the old text and drop both marks, so it is compared against the body alone.
TEST(QelProjectDriver, SetRequirementsWritesTheNewTextByteForByte) {
  TempDir dir;
  const std::string body = "Project {\r\n  unsigned_int32 %FormatVersion{1}\r\n"
                           "  string %ID{\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\r\n"
                           "  unsigned_int32 %EngineVersion{1, 4, 0}\r\n"
                           "  string %Name{\"Demo\"}\r\n}\r\n";
  // Not even a manifest file name: the driver reads the file as it is.
  write_file(dir / "text.ddl", "\xEF\xBB\xBF\xEF\xBB\xBF" + body);
  const auto out = run({driver, "set-requirements", (dir / "text.ddl").native(), "deps/r.json"});
  EXPECT_EQ(out.status, 0) << out.out;
  // The last brace closes the root structure; earlier ones belong to single values such as {1}.
  const std::size_t close = body.rfind('}');
  // The new line goes directly before that brace and brings its own plain LF ends, even in a CRLF
  // file. What follows it is the untouched rest, "}\r\n".
  EXPECT_EQ(out.out, body.substr(0, close) + "\n  string %PluginRequirements{\"deps/r.json\"}\n" +
                         body.substr(close));
  // An absolute path is refused, and only the error is printed, not a changed text.
  const auto refused = run({driver, "set-requirements", (dir / "text.ddl").native(), "/abs"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Invalid relative path in PluginRequirements");
}

TEST(QelProjectDriver, DiscoverPrintsProjectsAndDiagnostics) {
  TempDir dir;
  fs::create_directories(dir / "a");
  write_file(dir / "a" / "qelProject", manifest_text());
  fs::create_directories(dir / "b");
  write_file(dir / "b" / "qelProject", "Project { }");
  const auto out = run({driver, "discover", dir.path().native()});
  // The broken manifest in b does not change the exit status; it is reported inside the JSON.
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  const std::string a = (dir / "a" / "qelProject").native();
  EXPECT_EQ(out.out, R"({"projects":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Demo",)"
                     R"("description":"","engine_version":"1.4.0","manifest_path":")" + a +
                         R"(","plugin_requirements":null,"runtime_plugins":"RuntimeConfigs/Plugins.ddl"}],)"
                         R"("diagnostics":[")" + (dir / "b").native() + R"(: Missing FormatVersion"]})");
  // A starting folder that does not exist is a failure of the whole command, and its message names
  // the path.
  const auto missing = run({driver, "discover", (dir / "missing").native()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "No such file or directory: " + (dir / "missing").native());
}

// A folder name that is not UTF-8 hides nothing: its project is a diagnostic showing
// the path with the invalid byte replaced, and the other projects are listed.
TEST(QelProjectDriver, ANonUtf8FolderIsShownReplaced) {
  TempDir dir;
  fs::create_directories(dir / "a");
  write_file(dir / "a" / "qelProject", manifest_text());
  // The byte 0xFF cannot occur in UTF-8, so this folder name has no valid text form, although
  // Linux file systems generally accept it.
  const fs::path odd = dir / "odd\xff";
  fs::create_directories(odd);
  write_file(odd / "qelProject", manifest_text());
  const auto out = run({driver, "discover", dir.path().native()});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_NE(out.out.find((dir / "a" / "qelProject").native()), std::string::npos) << out.out;
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing here for the single
  // bad byte. The manifest inside is valid, so the path alone is the reason for the diagnostic.
  EXPECT_NE(out.out.find(R"("diagnostics":[")" + (dir / "odd\xEF\xBF\xBD").native() + R"(: Project path is not Unicode"])"),
            std::string::npos)
      << out.out;
}

// A folder its user cannot list is a diagnostic and the walk goes on. Run as an
// unprivileged user so that the permission bits hold even when the tests run as root.
TEST(QelProjectDriver, UnlistableFolderIsADiagnostic) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir / "ok");
  write_file(dir / "ok" / "qelProject", manifest_text());
  // The inner folder has to be made before the permissions are taken away.
  fs::create_directories(dir / "closed" / "p");
  ::chmod((dir / "closed").c_str(), 0);
  std::vector<std::string> argv = {driver, "discover", dir.path().native()};
  // Root ignores the permission bits, so the driver would list "closed" without any diagnostic. An
  // ordinary user needs no change of identity and runs the driver directly.
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    // Inserted in front, so setpriv becomes the program that is started; it switches user and
    // group, clears the extra groups and then runs the driver with its own arguments.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto out = run(argv);
  ::chmod((dir / "closed").c_str(), 0755);
  // The permissions were restored before this first assertion, because a failure here leaves the
  // test and the temporary folder still has to be deleted.
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_NE(out.out.find((dir / "ok" / "qelProject").native()), std::string::npos);
  EXPECT_NE(out.out.find(R"("diagnostics":[")" + (dir / "closed").native() + R"(: Permission denied"])"),
            std::string::npos)
      << out.out;
}

}  // namespace
}  // namespace qel::core::project
