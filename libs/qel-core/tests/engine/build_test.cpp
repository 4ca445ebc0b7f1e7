// Inspection and discovery of engine builds on real directories made at test time.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fake_build.hpp"
#include "qel/base/decode.hpp"

namespace qel::core::engine::test {
namespace {

using distribution::testing::numbered;

// The answer depends on the entry's own type and mode bits, not on whether the current user could
// run it: 0001 counts although it gives the owner nothing.
TEST(EngineExecutable, OnlyARegularFileWithAnExecuteBitIsATool) {
  TempDir tmp;
  const fs::path target = tmp / "real-editor";
  // The target is itself executable, so the link case is refused for being a link and not for what
  // it points to.
  write_mode(target, kToolScript, 0755);
  struct Case {
    const char* what;
    // Creates the entry under test; `target` matters only to the link case.
    void (*make)(const fs::path& entry, const fs::path& target);
    bool tool;
  };
  const Case cases[] = {
      {"mode 0755", [](const fs::path& e, const fs::path&) { write_mode(e, kToolScript, 0755); },
       true},
      {"owner execute only",
       [](const fs::path& e, const fs::path&) { write_mode(e, kToolScript, 0100); }, true},
      {"other execute only",
       [](const fs::path& e, const fs::path&) { write_mode(e, kToolScript, 0001); }, true},
      {"mode 0644", [](const fs::path& e, const fs::path&) { write_mode(e, kToolScript, 0644); },
       false},
      {"link to an executable",
       [](const fs::path& e, const fs::path& t) { fs::create_symlink(t, e); }, false},
      {"directory", [](const fs::path& e, const fs::path&) { fs::create_directory(e); }, false},
      {"missing", [](const fs::path&, const fs::path&) {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The tool is looked up by its fixed file name, so each case needs a folder of its own.
    const fs::path dir = tmp / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    c.make(dir / "qelEditor", target);
    auto found = executable(dir, Tool::Editor);
    EXPECT_EQ(found.has_value(), c.tool) << c.what;
    if (found) {
      EXPECT_EQ(*found, dir / "qelEditor");
    }
  }
}

TEST(EngineInspect, ReportsTheToolsPresentInTableOrder) {
  TempDir tmp;
  auto only_player = inspect(make_build(tmp / "a", {Tool::Player}), std::nullopt);
  ASSERT_TRUE(only_player) << only_player.error().display();
  EXPECT_EQ(only_player->tools, std::vector<Tool>{Tool::Player});
  // The build directory is reported in canonical form, unlike the SDK root, which stays as passed.
  EXPECT_EQ(only_player->binary_dir, fs::canonical(tmp / "a").native());
  EXPECT_EQ(only_player->sdk_root, std::nullopt);
  EXPECT_EQ(only_player->source_version, std::nullopt);

  // The tools are handed over in one order and must come back in that of `kTools`.
  auto all = inspect(make_build(tmp / "b", {Tool::Fileserve, Tool::Mcp, Tool::Inspector,
                                            Tool::Player, Tool::Editor}),
                     std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->tools, std::vector<Tool>(kTools.begin(), kTools.end()));
}

TEST(EngineInspect, ABuildNeedsAnEditorOrAPlayer) {
  TempDir tmp;
  const fs::path dir = make_build(tmp / "c", {Tool::Inspector, Tool::Mcp});
  // A file with the editor's name but no execute bit does not count, and the inspector and the MCP
  // tool alone do not make a build.
  write_mode(dir / "qelEditor", kToolScript, 0644);
  EXPECT_EQ(display(inspect(dir, std::nullopt)), "Directory has no QEL Editor or Player executable");
  EXPECT_EQ(inspect(dir, std::nullopt).error().kind(), EngineError::Kind::Invalid);

  // A directory that does not exist is an I/O error with its system code, kept apart from one that
  // exists but holds no build.
  auto missing = inspect(tmp / "nowhere", std::nullopt);
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(missing.error().io_error()->code(), std::errc::no_such_file_or_directory);
}

TEST(EngineSourceVersion, ThreeUnsignedNumbersKeptAsWritten) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string> version;
  };
  // Each part needs at least one digit, may have one leading plus and must fit 32 bits: 4294967295
  // is the largest value and 4294967296 is refused. White space is dropped at both ends but not
  // inside, and the rest comes back unchanged, leading zeros and plus included.
  const Case cases[] = {
      {"1.2.3\n", "1.2.3"},
      {"  1.2.3\r\n\t", "1.2.3"},
      {"\u00a01.2.3\u3000", "1.2.3"},  // Unicode white space is trimmed too
      {"01.2.3", "01.2.3"},
      {"+1.2.3", "+1.2.3"},
      {"4294967295.0.0", "4294967295.0.0"},
      {"4294967296.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.x.3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"+.2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"1.2.3 beta", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"", std::nullopt},
      {"1.2.\xff", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(parse_source_version(c.bytes), c.version) << c.bytes;
}

TEST(EngineInspect, TheVersionComesFromAQualifyingSdkRootGivenAsPassed) {
  TempDir tmp;
  const fs::path root = make_sdk_root(tmp / "src", "1.4.2\n");
  const fs::path bin = make_build(root / "Output" / "Bin" / "Shipping", {Tool::Editor});
  fs::create_directory_symlink(root, tmp / "via-link");

  // The root is passed through a link to show that it is stored as given, while the version is
  // still read through it.
  auto build = inspect(bin, tmp / "via-link");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->sdk_root, (tmp / "via-link").native());  // not canonicalized
  EXPECT_EQ(build->source_version, "1.4.2");
  EXPECT_EQ(build->configuration, "Shipping");

  // An SDK root without "Data" does not qualify: neither root nor version.
  const fs::path no_data = tmp / "no-data";
  fs::create_directory(no_data);
  // The version text is valid, so only the absent "Data" can be the reason for the refusal.
  write_file(no_data / "version.txt", "1.4.2");
  build = inspect(bin, no_data);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->sdk_root, std::nullopt);
  EXPECT_EQ(build->source_version, std::nullopt);

  // A qualifying root whose version is unreadable as a version: the root stays.
  write_file(root / "version.txt", "next");
  // Root and version are judged separately: "next" is not three numbers, which costs the version
  // but not the root.
  build = inspect(bin, root);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->sdk_root, root.native());
  EXPECT_EQ(build->source_version, std::nullopt);
}

TEST(EngineInspect, OnlyTheFirst128BytesOfTheVersionFileCount) {
  TempDir tmp;
  const fs::path bin = make_build(tmp / "bin", {Tool::Player});
  const fs::path root = tmp / "root";
  // Five characters and 123 spaces fill the 128 bytes exactly. The words after them are not read
  // and the spaces are trimmed, which leaves "1.2.3".
  make_sdk_root(root, "1.2.3" + std::string(123, ' ') + "trailing words");
  EXPECT_EQ(inspect(bin, root)->source_version, "1.2.3");
  // After 124 spaces there is room for four more bytes, "1.2.", so the third number is lost and no
  // version results.
  make_sdk_root(root, std::string(124, ' ') + "1.2.3");  // cut to "1.2"
  EXPECT_EQ(inspect(bin, root)->source_version, std::nullopt);
}

// The order of the search decides, not the position in the name: "DevDebug" gives Debug although
// Dev stands first, and "DevShipping" gives Dev.
TEST(EngineConfiguration, FirstOfDebugDevShippingContainedCaseSensitively) {
  struct Case {
    std::string_view name;
    std::optional<std::string> configuration;
  };
  const Case cases[] = {
      {"DevDebug", "Debug"},   {"Linux-Dev", "Dev"},      {"Shipping", "Shipping"},
      {"DevShipping", "Dev"},  {"linux-debug", std::nullopt}, {"Release", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(configuration_of(c.name), c.configuration) << c.name;
}

TEST(EnginePathText, OnlyValidUtf8IsText) {
  EXPECT_EQ(path_text("/tmp/caf\xc3\xa9").value(), "/tmp/caf\xc3\xa9");
  // In turn: a byte that UTF-8 does not use, an overlong form, an encoded surrogate and a sequence
  // cut short.
  for (const char* bad : {"/tmp/\xff", "/tmp/\xc0\xaf", "/tmp/\xed\xa0\x80", "/tmp/\xe2\x82"}) {
    auto text = path_text(bad);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "Path is not valid Unicode");
  }
}

TEST(EngineInspect, ABinaryDirectoryThatIsNotUnicodeIsRefused) {
  TempDir tmp;
  // The editor is present, so the refusal can only come from the directory's name.
  const fs::path dir = make_build(tmp / "Debug\xff", {Tool::Editor});
  EXPECT_EQ(display(inspect(dir, std::nullopt)), "Path is not valid Unicode");
}

TEST(EngineSdkRootSearch, TheStartAndAtMostFourAncestors) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  make_sdk_root(base / "r", "1.0.0");
  // From `d` the root `r` is the fourth ancestor, past `c`, `b` and `a`. From `e` it is the fifth
  // and out of reach.
  const fs::path four_up = base / "r" / "a" / "b" / "c" / "d";
  fs::create_directories(four_up / "e");
  EXPECT_EQ(find_sdk_root(base / "r"), base / "r");
  EXPECT_EQ(find_sdk_root(four_up), base / "r");
  EXPECT_EQ(find_sdk_root(four_up / "e"), std::nullopt);
  // The search also ends at the file system's root, which has no parent to go on to.
  EXPECT_EQ(find_sdk_root("/"), std::nullopt);
}

TEST(EngineDiscover, ASourceRootFindsEveryBuildUnderOutputBinSorted) {
  TempDir tmp;
  // Made canonical because the results below are compared as text with canonical build
  // directories.
  const fs::path root = fs::canonical(make_sdk_root(tmp / "engine", "5.1.0\n"));
  const fs::path bin = root / "Output" / "Bin";
  // Made in an order unlike the sorted one.
  make_build(bin / "Shipping", {Tool::Player});
  make_build(bin / "Debug", {Tool::Editor, Tool::Player});
  make_build(bin / "Dev", {Tool::Editor});
  make_build(bin, {Tool::Editor});                      // Output/Bin itself is a build
  fs::create_directories(bin / "Intermediate" / "x");  // a directory that is no build
  // A real build outside the root: it would appear in the results if the link to it were followed.
  make_build(tmp / "elsewhere", {Tool::Editor});
  fs::create_directory_symlink(tmp / "elsewhere", bin / "Linked");  // links are no candidates
  write_file(bin / "notes.txt", "x");

  auto builds = discover(root);
  ASSERT_TRUE(builds) << builds.error().display();
  std::vector<std::string> dirs;
  for (const auto& b : *builds) {
    dirs.push_back(b.binary_dir);
    EXPECT_EQ(b.sdk_root, root.native());
    EXPECT_EQ(b.source_version, "5.1.0");
  }
  // "Output/Bin" is a prefix of the other paths and so sorts first; the rest follow by name.
  EXPECT_EQ(dirs, (std::vector<std::string>{bin.native(), (bin / "Debug").native(),
                                            (bin / "Dev").native(), (bin / "Shipping").native()}));
  EXPECT_EQ((*builds)[1].configuration, "Debug");

  // Picking a build directory below the root finds the same root upwards.
  auto one = discover(bin / "Dev");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().source_version, "5.1.0");
}

// Three different answers: a file is the wrong kind of selection, an empty directory gets advice
// on what to pick, and a missing path is an I/O error.
TEST(EngineDiscover, PickingAFileAnEmptyDirectoryOrNothing) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  fs::create_directory(tmp / "empty");
  auto file = discover(tmp / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "Select a QEL source root or binary directory");
  auto empty = discover(tmp / "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "No QEL builds found. Select the actual binary output directory for custom CMake builds.");
  auto missing = discover(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(missing.error().io_error()->code(), std::errc::no_such_file_or_directory);
}

TEST(EngineDiscover, LooksAtTheFirst1024EntriesOnly) {
  TempDir tmp;
  const fs::path scan = fs::canonical(tmp.path());
  // 1100 directories go well past the limit of 1024, so entries on both sides of it exist.
  for (int i = 0; i < 1100; ++i) fs::create_directory(scan / numbered("d", i));
  // The listing order, which filling a directory does not change.
  std::vector<std::string> order;
  // The limit applies to the order in which the system lists entries, which need not be by name.
  // The test reads that order first to know which directory comes 1024th.
  DIR* d = ::opendir(scan.c_str());
  while (const dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
      order.push_back(e->d_name);
  ::closedir(d);
  ASSERT_EQ(order.size(), 1100u);
  // Both builds go inside directories that already exist, so the scanned folder gains no entry and
  // the recorded order holds.
  make_build(scan / order[1023], {Tool::Editor});  // the 1024th entry
  make_build(scan / order[1024], {Tool::Editor});  // the 1025th: never looked at

  auto builds = discover(scan);
  ASSERT_TRUE(builds);
  ASSERT_EQ(builds->size(), 1u);
  EXPECT_EQ(builds->front().binary_dir, (scan / order[1023]).native());
}

// A tool is stored as its wire name or as an object with that name as its one key and null as the
// value.
TEST(EngineToolJson, WireNameOrSingleKeyObject) {
  using base::decode::stored;
  EXPECT_EQ(stored<Tool>(R"("editor")").value(), Tool::Editor);
  EXPECT_EQ(stored<Tool>(R"("fileserve")").value(), Tool::Fileserve);
  EXPECT_EQ(stored<Tool>(R"({"mcp":null})").value(), Tool::Mcp);
  // Gives the error text, or a marker that the checks below compare against when the value was
  // accepted.
  const auto refused = [](std::string_view json) {
    auto tool = stored<Tool>(json);
    return tool ? std::string("(accepted)") : tool.error().display();
  };
  // Two keys, no key and a value other than null are each refused.
  EXPECT_NE(refused(R"({"editor":null,"player":null})"), "(accepted)");
  EXPECT_NE(refused(R"({})"), "(accepted)");
  EXPECT_NE(refused(R"({"editor":1})"), "(accepted)");
  EXPECT_NE(refused("3").find("expected string or map"), std::string::npos) << refused("3");
  // Names are case-sensitive, and the error for an unknown one lists the wire name of every tool.
  const std::string unknown = refused(R"("Editor")");
  EXPECT_NE(unknown.find("unknown variant `Editor`"), std::string::npos) << unknown;
  for (Tool tool : kTools)
    EXPECT_NE(unknown.find(std::string(wire_name(tool))), std::string::npos) << unknown;
}

}  // namespace
}  // namespace qel::core::engine::test
