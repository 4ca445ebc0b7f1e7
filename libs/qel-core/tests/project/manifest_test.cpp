/*
 * Pins what the manifest reader returns, from single tokens up to files on disk, including the
 * exact error text. Most cases build a manifest with manifest_text or the local head, pass it to
 * parse, parse_manifest_bytes or read, and compare the fields of the result or the display text of
 * the error. Cases about links, permissions and size write real files into a TempDir. Further
 * tests cover version comparison, the JSON form of a manifest and the wrapping of lower-level
 * errors. The tests share constants but no mutable state, so they do not depend on their order.
 */
#include "qel/core/project/manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "colliding_names.hpp"
#include "manifest_fixture.hpp"
#include "support.hpp"

namespace qel::core::project {
namespace {

using distribution::testing::TempDir;
using distribution::testing::write_file;
using testing::manifest_text;
using testing::uuid;

// An unfinished root: FormatVersion, ID and EngineVersion are there, but no Name and no closing
// brace, so a case appends its own fields and the brace. One case cuts it off before
// EngineVersion; with both Name and EngineVersion then missing, the message "Missing Name" shows
// which of the two is checked first.
const std::string head =
    "Project {\n unsigned_int32 %FormatVersion{1}\n string %ID{\"0f8fad5b-d9cb-469f-a165-"
    "70867728950e\"}\n unsigned_int32 %EngineVersion{1, 4, 0}\n";

// One refused text and the whole message it must give. The message is compared in full, so a
// change of wording in the reader has to be made here too.
struct Malformed {
  std::string text;
  std::string message;
};

// Every case is a real file read through `read`, so the whole path is exercised.
TEST(ManifestRead, MalformedManifestsGiveTheirExactMessage) {
  const std::vector<Malformed> cases = {
      {"", "Expected one Project root"},
      {"Project", "Expected one Project root"},
      {"Project Demo { }", "Expected one Project root"},
      {"project { }", "Expected one Project root"},
      {"{ Project }", "Expected one Project root"},
      {"Project {", "Expected OpenDDL field"},
      {"Project { , }", "Expected OpenDDL field"},
      {"Project { \"x\" }", "Expected OpenDDL field"},
      {"Project { string %ID {\"x\"}", "Expected OpenDDL field"},
      {"Project { }", "Missing FormatVersion"},
      {"Project { } tail", "Unexpected content after Project root"},
      {"Project { } }", "Unexpected content after Project root"},
      {"Project { } {", "Unexpected content after Project root"},
      {"Project { string %ID }", "Expected field body"},
      {"Project { string %ID \"x\" }", "Expected field body"},
      {"Project { string name {\"x\"} }", "Expected field body"},
      {"Project { string %ID", "Unclosed OpenDDL field"},
      {"Project { string", "Unclosed OpenDDL field"},
      {"Project { string %ID { { }", "Unclosed OpenDDL field"},
      {"Project { string %ID {\"x }", "Unclosed OpenDDL string"},
      {"Project { string %ID {\"x\\\" }", "Unclosed OpenDDL string"},
      {"Project { string %ID {\"x\\", "Unclosed OpenDDL string"},
      {"Project { string %ID {\"\\q\"} }", "Unsupported or invalid OpenDDL string escape"},
      {"Project { string %ID {\"\\ud800\"} }", "Unsupported or invalid OpenDDL string escape"},
      {"Project { string %ID {\"\\udc00x\"} }", "Unsupported or invalid OpenDDL string escape"},
      {"Project { string %ID {\"\\u12\"} }", "Unsupported or invalid OpenDDL string escape"},
      {"Project { string %ID {\"a\tb\"} }", "Unsupported or invalid OpenDDL string escape"},
      {"Project { string %ID {\"a\nb\"} }", "Unsupported or invalid OpenDDL string escape"},
      {"Project { /* open", "Unclosed OpenDDL comment"},
      {"Project { /*/ }", "Unclosed OpenDDL comment"},
      {head + " string $ID{\"x\"}\n}", "Duplicate field ID"},
      {"Project { string %ID{\"x\"} string $ID{\"y\"} }", "Duplicate field ID"},
      {"Project { a %X{} b $X{} }", "Duplicate field X"},
      // The first field whose name was met before is the one reported, and only the
      // first failure in the order of the stages: the tokenizer's anywhere in the
      // text, then the fields' as they come.
      {"Project { a $Y{} a $X{} a $X{} a $Y{} }", "Duplicate field X"},
      {"Project { a $X{} a $X{} b {", "Duplicate field X"},
      {"Project { a $X{} a $X{} } tail", "Duplicate field X"},
      {"Project { a $X{} b , a $X{} }", "Expected field body"},
      {"Project { a $X{} a $X{} } /* open", "Unclosed OpenDDL comment"},
      {"Project { } tail \"open", "Unclosed OpenDDL string"},
      {"Project Demo { \"\\q\" }", "Unsupported or invalid OpenDDL string escape"},
      {head + " int32 %Name{\"Demo\"}\n}", "Incorrect type for Name"},
      {head + " string %Name{\"Demo\" \"Again\"}\n}", "Expected exactly one string value"},
      {head + " string %Name{Demo}\n}", "Expected exactly one string value"},
      {head + " string %Name{}\n}", "Expected exactly one string value"},
      // The checks of every known field come before the missing required fields.
      {"Project { int32 %Name{\"Demo\"} }", "Incorrect type for Name"},
      {"Project { string %PluginRequirements{\"/x\"} }",
       "Invalid relative path in PluginRequirements"},
      {"Project { string %FormatVersion{\"1\"} }", "Incorrect type for FormatVersion"},
      {"Project { unsigned_int32 %FormatVersion{01} }", "Unsupported Project format version"},
      {"Project { unsigned_int32 %FormatVersion{2} }", "Unsupported Project format version"},
      {"Project { unsigned_int32 %FormatVersion{1, 1} }", "Unsupported Project format version"},
      {"Project { unsigned_int32 %FormatVersion{\"1\"} }", "Unsupported Project format version"},
      {"Project { unsigned_int32 %FormatVersion{1} }", "Missing ID"},
      {"Project { unsigned_int32 %FormatVersion{1} string %ID{\"nope\"} }",
       "Invalid project UUID"},
      {"Project { unsigned_int32 %FormatVersion{1} string "
       "%ID{\"0f8fad5b-d9cb-469f-a165-70867728950\"} }",
       "Invalid project UUID"},
      {"Project { unsigned_int32 %FormatVersion{1} string "
       "%ID{\"0f8fad5bd-9cb-469f-a165-70867728950e\"} }",
       "Invalid project UUID"},
      {"Project { unsigned_int32 %FormatVersion{1} string "
       "%ID{\"uuid:0f8fad5b-d9cb-469f-a165-70867728950e\"} }",
       "Invalid project UUID"},
      {"Project { unsigned_int32 %FormatVersion{1} string "
       "%ID{\"00000000-0000-0000-0000-000000000000\"} }",
       "Project UUID must not be zero"},
      {"Project { unsigned_int32 %FormatVersion{1} string "
       "%ID{\"{00000000000000000000000000000000}\"} }",
       "Project UUID must not be zero"},
      {head.substr(0, head.find(" unsigned_int32 %EngineVersion")) + "}", "Missing Name"},
      {head + " string %Name{\"   \"}\n}", "Project name must not be empty"},
      {head + " string %Name{\"\xE3\x80\x80\\t\xC2\xA0\"}\n}", "Project name must not be empty"},
      {"Project { unsigned_int32 %FormatVersion{1} string %ID{\"" + std::string(uuid) +
           "\"} string %Name{\"Demo\"} }",
       "Missing EngineVersion"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, 4}"),
       "EngineVersion must contain three unsigned integers"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1 4 0}"),
       "EngineVersion must contain three unsigned integers"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, \"4\", 0}"),
       "EngineVersion must contain three unsigned integers"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, 4, 0,}"),
       "EngineVersion must contain three unsigned integers"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, 4, 0, 7}"),
       "EngineVersion must contain three unsigned integers"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, -4, 0}"),
       "Invalid engine version"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, 4.1, 0}"),
       "Invalid engine version"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, 4, 4294967296}"),
       "Invalid engine version"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, ++4, 0}"),
       "Invalid engine version"},
      {manifest_text().replace(manifest_text().find("{1, 4, 0}"), 9, "{1, 0x4, 0}"),
       "Invalid engine version"},
      {manifest_text("string %DataDirectories{\"\"}\n"), "Invalid relative path in DataDirectories"},
      {manifest_text("string %PluginSelection{\"a/\"}\n"),
       "Invalid relative path in PluginSelection"},
      {manifest_text("string %RuntimePlugins{\"..\"}\n"), "Invalid relative path in RuntimePlugins"},
      {manifest_text("string %AssetProfiles{\"a:b\"}\n"), "Invalid relative path in AssetProfiles"},
      {manifest_text("string %CppSettings{\"a\\\\b\"}\n"), "Invalid relative path in CppSettings"},
      {manifest_text("string %DefaultScene{\"/abs\"}\n"), "Invalid relative path in DefaultScene"},
      {manifest_text("string %Description{1}\n"), "Expected exactly one string value"},
      {manifest_text("float %ActiveAssetProfile{\"x\"}\n"), "Incorrect type for ActiveAssetProfile"},
      {"\xEF\xBB\xBF" + manifest_text("string %Description{\"\xFF\"}\n"),
       "Project manifest is not UTF-8"},
      {manifest_text("// \xC0\xAF\n"), "Project manifest is not UTF-8"},
      {manifest_text("string %Description{\"\xED\xA0\x80\"}\n"), "Project manifest is not UTF-8"},
  };
  // One directory serves the whole table: each case writes its text over the file of the case
  // before it, under the file name that read expects.
  TempDir dir;
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir / "qelProject", c.text);
    const auto result = read(dir / "qelProject");
    // An ASSERT leaves the whole test, not just this round of the loop, because error() has
    // nothing to return for an accepted text. The first text that is wrongly accepted therefore
    // hides the results of the cases after it; SCOPED_TRACE prints which text it was.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ProjectError::Kind::Invalid);
    EXPECT_EQ(result.error().display(), c.message);
    // An error about the content stands alone, without an underlying cause, unlike the wrapped
    // errors in WrappedErrorsAreTransparent.
    EXPECT_FALSE(result.error().source().has_value());
  }
}

TEST(ManifestRead, PluginRequirementsPathRule) {
  // The values are refused for an absolute path, a backslash or colon inside, an empty segment, a
  // segment that is exactly "." or "..", or a leading ">". The last one concerns the first
  // character: "x>y" is in the accepted list below.
  const std::vector<std::string> refused = {"/x", ">x", "\\x", "a\\b", "a:b", "a//b", "a/",
                                            "./a", "a/./b", "a/..", "..", "."};
  for (const std::string& value : refused) {
    SCOPED_TRACE(value);
    std::string literal;
    // A backslash is doubled so that the manifest string decodes back to the value under test.
    // Without this, a\b would reach the tokenizer as an escape sequence and the path rule would
    // not see a backslash.
    for (char c : value) literal += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const auto r =
        parse(manifest_text("string %PluginRequirements{\"" + literal + "\"}\n"), "/p/qelProject");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Invalid relative path in PluginRequirements");
  }
  // Dots matter only when they make up a whole segment of one or two dots, so ".b", "c.." and
  // "..." pass. None of these values holds a quote or a backslash, so they go into the literal as
  // they are.
  const std::vector<std::string> accepted = {"a", "deps/requirements.json", "a/.b/c..", "...",
                                             "a b/c", "x>y"};
  for (const std::string& value : accepted) {
    SCOPED_TRACE(value);
    const auto r =
        parse(manifest_text("string %PluginRequirements{\"" + value + "\"}\n"), "/p/qelProject");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->plugin_requirements, value);
  }
}

// Parses twelve valid manifests and compares the whole set of fields each time, so a case also
// shows that its change leaves the other fields alone.
TEST(ManifestRead, ValidManifestFieldsAndDefaults) {
  // The defaults describe one plain valid manifest and what it reads as. A case overrides just the
  // input it is about and the expectations which that input changes.
  struct Case {
    std::string extra;
    std::string name = "Demo";
    std::string id = std::string(uuid);
    std::string engine = "{1, 4, 0}";
    // expectations
    std::string want_id = std::string(uuid);
    std::string want_name = "Demo";
    std::string want_engine = "1.4.0";
    std::string want_description;
    // Stays empty both when the field is absent and when its string is empty, as in cases[6].
    std::optional<std::string> want_requirements;
    // This and want_runtime are the paths a manifest reads as when it does not name its own.
    std::string want_selection = "Editor/PluginSelection.ddl";
    std::string want_runtime = "RuntimeConfigs/Plugins.ddl";
  };
  // cases[0] is left as it is and covers the plain manifest. The size is fixed here, so a further
  // case needs a larger number, or its index runs past the end of the vector.
  std::vector<Case> cases(12);
  cases[1].id = " {{ 0F8FAD5B-D9CB-469F-A165-70867728950E }}\\t\\u3000";
  // The full prefix is accepted in either case and dropped, while "uuid:" without "urn:" is
  // refused in the malformed table above.
  cases[2].id = "URN:UUID:0F8FAD5B-d9cb-469f-A165-70867728950e";
  // Thirty-two digits without hyphens are accepted too, and the stored id gets the hyphens back:
  // 0f8fad5b-d9cb-469f-a165-70867728950e.
  cases[3].id = "{0f8fad5bd9cb469fa16570867728950e}";
  cases[4].engine = "{+1, 04, 0}";
  // The three parts are joined with dots as they were written, sign and leading zero included.
  // Compare such strings with version(), which reads "+1.04.0" as 1.4.0, not as text.
  cases[4].want_engine = "+1.04.0";
  // The spaces around a name are kept, although a name made of nothing but white space is refused.
  cases[5].name = "  Demo  ";
  cases[5].want_name = "  Demo  ";
  cases[6].extra = "string %Description{\"A \\\"quoted\\\" \\u00e9\"}\nstring %PluginRequirements{\"\"}\n";
  cases[6].want_description = "A \"quoted\" \xC3\xA9";
  // A name written with $ sets the same known field as one written with %. DefaultScene may be
  // empty, whereas an empty DataDirectories is an invalid path in the malformed table.
  cases[7].extra =
      "string $PluginRequirements{\"deps/req.json\"}\nstring %PluginSelection{\"Sel/x.ddl\"}\n"
      "string %RuntimePlugins{\"Run/p.ddl\"}\nstring %DefaultScene{\"\"}\n";
  cases[7].want_requirements = "deps/req.json";
  cases[7].want_selection = "Sel/x.ddl";
  cases[7].want_runtime = "Run/p.ddl";
  // Unknown names, any type and body; fields without a name; nested braces.
  cases[8].extra =
      "float %Unknown{{1, 2}, {3}}\nMetadata {\"x\" {y}}\nstring {\"no name\"}\n"
      "int32 $Name2{}\nstring %ActiveAssetProfile{\"\"}\n";
  // Comments of both kinds and Unicode white space between any two tokens.
  cases[9].extra = "/* a * / block */string//line\n\xE2\x80\xA8%Description\xC2\xA0{\"d\"}\xE3\x80\x80\n";
  cases[9].want_description = "d";
  // 4294967295 is the largest value that a part may have; one more is refused in the malformed
  // table. The "00" keeps both of its digits.
  cases[10].engine = "{4294967295, 0, 00}";
  cases[10].want_engine = "4294967295.0.00";
  cases[11].name = "N\\u00e4me \\ud83d\\ude00";
  cases[11].want_name = "N\xC3\xA4me \xF0\x9F\x98\x80";
  for (const Case& c : cases) {
    std::string text = manifest_text(c.extra, c.id, c.name);
    // Replaces the nine characters of "{1, 4, 0}" in the finished text. find takes the first
    // match, so the extra fields of a case must not hold that same text ahead of the real
    // EngineVersion.
    text.replace(text.find("{1, 4, 0}"), 9, c.engine);
    SCOPED_TRACE(text);
    const auto m = parse(text, "/p/qelProject");
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(m->id, c.want_id);
    EXPECT_EQ(m->name, c.want_name);
    EXPECT_EQ(m->engine_version, c.want_engine);
    EXPECT_EQ(m->description, c.want_description);
    EXPECT_EQ(m->plugin_requirements, c.want_requirements);
    EXPECT_EQ(m->plugin_selection, c.want_selection);
    EXPECT_EQ(m->runtime_plugins, c.want_runtime);
    EXPECT_EQ(m->manifest_path, "/p/qelProject");
  }
}

TEST(ManifestTokenize, WordsStringsCommentsAndRanges) {
  const std::string text = "a/b /*/ x */ c//d\n\"q\\\"\" {,}/e";
  const auto t = tokenize(text);
  ASSERT_TRUE(t.has_value());
  std::vector<std::string> words;
  for (const Token& token : t->tokens)
    if (token.is_word()) words.emplace_back(token.text);
  EXPECT_EQ(words, (std::vector<std::string>{"a", "/b", "c", "/e"}));
  // The words a, /b and c are tokens 0 to 2, which puts the string at index 3.
  const Token& s = t->tokens[3];
  ASSERT_EQ(s.kind, Token::Kind::String);
  EXPECT_EQ(s.text, "q\"");
  // begin and end are byte offsets into the source and take in both quotes and the backslash,
  // while token.text holds the decoded value. A caller that cuts or replaces the source must use
  // the offsets; text is shorter here, with two characters against five.
  EXPECT_EQ(text.substr(s.begin, s.end - s.begin), "\"q\\\"\"");
  ASSERT_TRUE(t->last_close.has_value());
  EXPECT_EQ(text[*t->last_close], '}');
  // last_close is an offset into the source as well, not an index into the tokens.
  EXPECT_EQ(*t->last_close, text.rfind('}'));

  // A brace inside a string or a comment is no token.
  const auto hidden = tokenize("\"}\" /* } */ // }\nw");
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->last_close.has_value());
  // A slash at the very end is a word; a lone star is a word.
  const auto tail = tokenize("x /");
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->tokens.size(), 2u);
  EXPECT_EQ(tail->tokens[1].text, "/");
  // U+0085 and U+202F separate words; U+200B (not white space) does not.
  const auto ws = tokenize("a\xC2\x85" "b\xE2\x80\xAF" "c\xE2\x80\x8B" "d");
  // The literals above are split before b, c and d because these are hex digits: joined up, they
  // would be read as part of the \x escape in front of them.
  ASSERT_TRUE(ws.has_value());
  ASSERT_EQ(ws->tokens.size(), 3u);
  EXPECT_EQ(ws->tokens[2].text, "c\xE2\x80\x8B" "d");
}

TEST(ManifestVersion, VersionsAndCompatibility) {
  // Text is a version when it has exactly three parts, each an unsigned 32-bit number with at most
  // one plus sign in front. Leading zeros are allowed and drop out of the value.
  EXPECT_EQ(version("1.4.2"), (Version{1, 4, 2}));
  EXPECT_EQ(version("+1.04.0"), (Version{1, 4, 0}));
  EXPECT_EQ(version("4294967295.0.0"), (Version{4294967295u, 0, 0}));
  // Covers too few and too many parts, empty parts, a suffix, inner space, a minus sign, a doubled
  // sign, a sign without digits and a value one past the 32-bit range.
  for (const char* bad : {"1.4", "1.4.2.0", "1..2", "1.4.2-rc", "1.4. 2", "-1.0.0", "4294967296.0.0",
                          "++1.0.0", "+.0.0", "", "1.4.2.", "a.b.c"})
    EXPECT_FALSE(version(bad).has_value()) << bad;

  struct Case {
    const char* project;
    const char* build;
    Compatibility want;
  };
  // Yes needs the same first number and a build that is not below the project's version. The parts
  // compare as numbers: 1.4.10 is above 1.4.2, though as text it would sort below. If either side
  // is no version, the answer is Unknown rather than No.
  const Case cases[] = {
      {"1.4.2", "1.5.0", Compatibility::Yes},     {"1.4.2", "1.4.2", Compatibility::Yes},
      {"1.4.2", "1.4.10", Compatibility::Yes},    {"1.4.2", "1.4.1", Compatibility::No},
      {"1.4.2", "1.3.9", Compatibility::No},      {"1.4.2", "2.0.0", Compatibility::No},
      {"2.0.0", "1.9.9", Compatibility::No},      {"1.4", "1.4.2", Compatibility::Unknown},
      {"1.4.2", "1.4.2-dev", Compatibility::Unknown}, {"01.4.2", "1.4.2", Compatibility::Yes},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compatible(c.project, c.build), c.want) << c.project << " " << c.build;
}

TEST(ManifestRead, DirectoryFileAndLinks) {
  TempDir dir;
  const auto project = dir / "My Project";
  std::filesystem::create_directories(project);
  write_file(project / "qelProject", manifest_text());
  const auto by_dir = read(project);
  const auto by_file = read(project / "qelProject");
  const auto by_dotted = read(project / "." / "qelProject");
  ASSERT_TRUE(by_dir && by_file && by_dotted);
  // manifest_path holds the resolved path, so the expected value is resolved as well; the
  // temporary directory may itself lie behind a link.
  const std::string canonical = std::filesystem::canonical(project / "qelProject").native();
  EXPECT_EQ(by_dir->manifest_path, canonical);
  EXPECT_EQ(*by_dir, *by_file);
  EXPECT_EQ(*by_dir, *by_dotted);

  // A link to the manifest is read only when the target's own name is qelProject.
  std::filesystem::create_symlink(project / "qelProject", dir / "alias");
  const auto via_alias = read(dir / "alias");
  ASSERT_TRUE(via_alias.has_value());
  EXPECT_EQ(via_alias->manifest_path, canonical);
  // Here the link has the right name but its target is called project.ddl. Naming the directory,
  // the link or the target must give the same refusal.
  const auto other = dir / "other";
  std::filesystem::create_directories(other);
  write_file(other / "project.ddl", manifest_text());
  std::filesystem::create_symlink(other / "project.ddl", other / "qelProject");
  for (const auto& path : {other, other / "qelProject", other / "project.ddl"}) {
    const auto r = read(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Select a qelProject file or its directory");
  }
  // A directory named qelProject inside a folder without a manifest is no manifest.
  std::filesystem::create_directories(dir / "nested" / "qelProject");
  const auto nested = read(dir / "nested");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(), "Select a qelProject file or its directory");

  // A path that does not exist is an Io error with its system error code, not an Invalid one, so a
  // caller can tell it from a wrong selection. The display text ends with the path that was asked
  // for.
  const auto missing = read(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ProjectError::Kind::Io);
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().display(), "No such file or directory: " + (dir / "missing").string());
}

TEST(ManifestRead, NonUnicodePathIsRefused) {
  TempDir dir;
  // The byte FF occurs in no valid UTF-8 text, though common Linux file systems accept it in a
  // name. The manifest itself is valid, so the refusal comes from the path alone, which would
  // otherwise end up in manifest_path.
  const auto project = dir / "bad\xFF";
  std::filesystem::create_directories(project);
  write_file(project / "qelProject", manifest_text());
  const auto r = read(project);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Project path is not Unicode");
}

TEST(ManifestRead, SizeBoundaryAndByteOrderMarks) {
  TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  // Two marks in a row show that the reader removes more than the first one.
  std::string text = bom + bom + manifest_text();
  // Spaces after the root bring the file to exactly 1,048,576 bytes, marks included. Trailing
  // white space is not content, so the parser still accepts it.
  text += std::string(manifest_limit - text.size(), ' ');
  ASSERT_EQ(text.size(), 1'048'576u);
  write_file(dir / "qelProject", text);
  const auto at_limit = read(dir / "qelProject");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().display();
  EXPECT_EQ(at_limit->id, uuid);

  // One byte more is refused. Without its six bytes of marks this text would be 1,048,571 bytes
  // long and fit, so the limit applies to the file as it is stored.
  write_file(dir / "qelProject", text + " ");
  const auto over = read(dir / "qelProject");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "Project manifest exceeds 1 MiB");

  // A byte-order mark after the first token is an ordinary word character.
  const auto inner = parse_manifest_bytes("Project {" + bom + "}", "/p/qelProject");
  // The mark is read as the first word of a field, and the closing brace follows where a body
  // should start.
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().display(), "Expected field body");
}

// A megabyte split into 100,000 short fields reads in one pass: were each name
// compared with every earlier one, this test would run for minutes.
TEST(ManifestRead, OneHundredThousandFields) {
  // The names are the numbers 0 to 99999, each field taking five bytes plus its digits. That makes
  // 988,890 bytes, which leaves room under the limit for the rest of the manifest and the last
  // fields.
  std::string fields;
  for (int i = 0; i < 100'000; ++i) fields += "a $" + std::to_string(i) + "{}";
  // The last fields repeat names from the long run, so finding them depends on names met up to
  // 100,000 fields earlier. "a %0{}" repeats "a $0{}": the sign in front is not part of the name.
  const struct {
    const char* what;
    std::string last;
    std::string message;  // empty: read
  } cases[] = {
      {"distinct names, a known field last", "string %Description{\"last\"}", ""},
      {"the first name again at the end", "a %0{}", "Duplicate field 0"},
      // Whichever of two names sorts first, the field met first is reported.
      {"two names again, the later first", "a $70000{} a $3{}", "Duplicate field 70000"},
      {"two names again, the earlier first", "a $3{} a $70000{}", "Duplicate field 3"},
      {"a name again, then the root left open", "a $99999{} a {", "Duplicate field 99999"},
      {"a name again, then an open comment", "a $5{} /*", "Unclosed OpenDDL comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string text = manifest_text(fields + c.last + "\n");
    // A text over the limit would be refused for its size, and the duplicate check would not be
    // reached.
    ASSERT_LE(text.size(), manifest_limit);
    write_file(dir / "qelProject", text);
    const auto r = read(dir / "qelProject");
    if (!c.message.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.message);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->id, uuid);
    EXPECT_EQ(r->name, "Demo");
    EXPECT_EQ(r->engine_version, "1.4.0");
    EXPECT_EQ(r->description, "last");
  }
}

// Names of one string hash value are names like any other: all distinct, the
// manifest reads; one met again, the first repeat in the text is the one named.
TEST(ManifestRead, NamesOfOneHashValue) {
  // In a hash table that uses this hash, the names would share one bucket, and comparing each with
  // the earlier ones would take about 4.5 million comparisons for 3,000 names. The results must
  // not depend on that.
  const std::vector<std::string> names = qel::testing::same_hash_names(3000);
  std::string fields;
  for (const std::string& name : names) fields += "a $" + name + "{}\n";
  const struct {
    const char* what;
    std::string last;
    std::string message;  // empty: read
  } cases[] = {
      {"all distinct", "", ""},
      {"two names again, the later in sorted order first",
       "a $" + names[2000] + "{} a $" + names[10] + "{}", "Duplicate field " + names[2000]},
      {"a name again, then the root left open", "a $" + names[7] + "{} a {",
       "Duplicate field " + names[7]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parse_manifest_bytes(manifest_text(fields + c.last + "\n"), "/p/qelProject");
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

// As an unprivileged user in a child process: root reads every file.
TEST(ManifestRead, UnreadableFileIsAnIoError) {
  // The directory gets mode 0755 so that the other user can enter it, and the file gets mode 0.
  // The refusal then comes from opening the file and not from reaching it.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir / "qelProject", manifest_text());
  ::chmod((dir / "qelProject").c_str(), 0);
  // The child reports its outcome as text because a failed gtest check there would be recorded in
  // the child process and lost to this one.
  const std::string result = distribution::testing::in_child(
      [&]() -> std::string {
        const auto r = read(dir.path());
        // Each outcome returns a different text, so a failure of the final comparison says what
        // happened instead.
        if (r) return "read";
        if (r.error().kind() != ProjectError::Kind::Io) return "not Io: " + r.error().display();
        return r.error().io_code() == std::errc::permission_denied ? "denied" : r.error().display();
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  EXPECT_EQ(result, "denied");
}

// The JSON is compared as text, which fixes the order of the keys as well as their values.
// runtime_plugins is not set here and shows the default of the struct; plugin_selection is not
// part of the output. A missing reference is written as null rather than left out.
TEST(ManifestJson, KeysInOrderAndNullRequirements) {
  ProjectManifest m;
  m.id = std::string(uuid);
  m.name = "Demo";
  m.engine_version = "1.4.0";
  m.manifest_path = "/p/qelProject";
  EXPECT_EQ(base::record::compact(m),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Demo","description":"",)"
            R"("engine_version":"1.4.0","manifest_path":"/p/qelProject",)"
            R"("plugin_requirements":null,"runtime_plugins":"RuntimeConfigs/Plugins.ddl"})");
  m.plugin_requirements = "deps/r.json";
  EXPECT_EQ(nlohmann::ordered_json::parse(base::record::compact(m))["plugin_requirements"], "deps/r.json");
}

TEST(ProjectErrorValue, WrappedErrorsAreTransparent) {
  // The wrapper adds no text of its own: the "invalid distribution metadata" prefix belongs to the
  // DistributionError, and the source is passed through unchanged.
  const auto d = distribution::DistributionError::invalid("x");
  const auto p = ProjectError(d);
  EXPECT_EQ(p.display(), "invalid distribution metadata: x");
  EXPECT_EQ(p.source(), d.source());
  const auto s = ProjectError(
      storage::StorageError(storage::DatabaseError::row_not_found()));
  EXPECT_EQ(s.display(),
            "database operation failed: no rows returned by a query that expected to return at "
            "least one row");
  EXPECT_EQ(s.source(), "no rows returned by a query that expected to return at least one row");
  // An error made directly with invalid() shows its bare text, without such a prefix.
  EXPECT_EQ(invalid("text").display(), "text");
  EXPECT_EQ(invalid("text").kind(), ProjectError::Kind::Invalid);
}

}  // namespace
}  // namespace qel::core::project
