/*
 * Checks how a requirements reference is written into a manifest's text and how the older plugin
 * lists are read. migrate_manifest_text replaces an existing string literal or inserts a new
 * field, and the result has to parse back with the same reference; the tests compare the text byte
 * for byte so that comments and layout are known to survive. selected_legacy_plugins and
 * legacy_runtime_modules take the older texts and return sorted sets or an exact error message.
 * The tests work on strings in memory and need no files.
 */
#include "qel/core/project/rewrite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest_fixture.hpp"

namespace qel::core::project {
namespace {

using testing::manifest_text;

// The manifest text is handed over directly; this path ends up as manifest_path in the result.
constexpr std::string_view path = "/p/qelProject";

TEST(ManifestRewrite, ReplacesOnlyTheQuotedLiteral) {
  // The mixed tabs, blank lines, comments and the spaces inside the braces are deliberate: a
  // rewriter that printed the manifest anew from its fields would lose them.
  const std::string before =
      "// header comment\n"
      "Project {\n"
      "  unsigned_int32 %FormatVersion{1}   /* trailing */\n"
      "\n"
      "  string %ID{\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\n"
      "  unsigned_int32 %EngineVersion{1, 4, 0}\n"
      "\t\tstring %PluginRequirements {  \"old/requirements.json\"  } // keep me\n"
      "  string %Name{\"Demo\"}\n"
      "\n\n"
      "}\n// after the root\n";
  const auto result = migrate_manifest_text(before, path, "deps/new.json");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  std::string expected = before;
  // The quotes belong to the part that is replaced, while the two spaces on either side inside the
  // braces stay.
  const std::string old_literal = "\"old/requirements.json\"";
  expected.replace(expected.find(old_literal), old_literal.size(), "\"deps/new.json\"");
  EXPECT_EQ(result->text, expected);
  EXPECT_EQ(result->manifest.plugin_requirements, "deps/new.json");
  EXPECT_EQ(result->manifest.manifest_path, path);

  // Rewriting the output again with the same reference changes nothing.
  const auto again = migrate_manifest_text(result->text, path, "deps/new.json");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text, result->text);
}

TEST(ManifestRewrite, InsertsBeforeTheRootsCloseBrace) {
  // The added comment puts a brace after the root's own. Inserting at the last brace character of
  // the text would place the field inside that comment.
  const std::string before = manifest_text() + "// tail comment } with a brace\n";
  const auto result = migrate_manifest_text(before, path, "RuntimeConfigs/requirements.json");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The pattern needs a newline and a comment after the brace, so it finds the root's brace and
  // not the one in the comment.
  const std::size_t close = before.rfind("}\n//");
  // The new line brings its own newline at both ends, so the field stands alone even when the
  // brace shares a line with other text.
  const std::string expected = before.substr(0, close) +
                               "\n  string %PluginRequirements{\"RuntimeConfigs/requirements.json\"}\n" +
                               before.substr(close);
  EXPECT_EQ(result->text, expected);
  EXPECT_EQ(result->manifest.plugin_requirements, "RuntimeConfigs/requirements.json");
}

TEST(ManifestRewrite, NestedFieldIsNeitherReplacedNorCounted) {
  // The field inside Box has the right name but belongs to another object. It must stay as it is,
  // and a second field is added at the root without counting as a duplicate.
  const std::string before =
      manifest_text("custom %Box{ string %PluginRequirements{\"nested.json\"} }\n");
  const auto result = migrate_manifest_text(before, path, "root.json");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_NE(result->text.find("\"nested.json\""), std::string::npos);
  EXPECT_NE(result->text.find("string %PluginRequirements{\"root.json\"}\n}"), std::string::npos);
  EXPECT_EQ(result->manifest.plugin_requirements, "root.json");
}

TEST(ManifestRewrite, EscapesTheReference) {
  // The quote and the backslash are escaped, while the slash and the bytes of a UTF-8 character
  // pass unchanged.
  EXPECT_EQ(string_literal("a\"b\\c/d\xC3\xA9"), "\"a\\\"b\\\\c/d\xC3\xA9\"");
  EXPECT_EQ(string_literal(std::string("\b\f\n\r\t\x01\x1f", 7)),
            "\"\\b\\f\\n\\r\\t\\u0001\\u001f\"");
  const auto quoted = migrate_manifest_text(manifest_text(), path, "deps/a\"b.json");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().display();
  // The two checks belong together: the reader returns the plain reference, and the text holds its
  // escaped form.
  EXPECT_EQ(quoted->manifest.plugin_requirements, "deps/a\"b.json");
  EXPECT_NE(quoted->text.find("{\"deps/a\\\"b.json\"}"), std::string::npos);
  const auto control = migrate_manifest_text(manifest_text(), path, "deps/a\tb\x01.json");
  ASSERT_TRUE(control.has_value()) << control.error().display();
  EXPECT_EQ(control->manifest.plugin_requirements, "deps/a\tb\x01.json");
}

TEST(ManifestRewrite, Refusals) {
  struct Case {
    std::string text;
    std::string reference;
    std::string message;
  };
  // Several messages come from reading the rewritten text back. With {word} there is no string
  // literal to replace, so a field is inserted and the reader then meets two. An empty reference
  // reads back as not set, which does not match a successful rewrite. "Project { }" takes the
  // insertion but still lacks FormatVersion. In the fourth case from there, the braces sit in a
  // string and two comments, so none can close the root.
  const std::vector<Case> cases = {
      {manifest_text("string %PluginRequirements{word}\n"), "r.json",
       "Duplicate field PluginRequirements"},
      {manifest_text(), "/abs/r.json", "Invalid relative path in PluginRequirements"},
      {manifest_text(), "deps\\r.json", "Invalid relative path in PluginRequirements"},
      {manifest_text(), "", "Could not set the portable requirements reference into the Project root"},
      {"Project { \"}\" /* } */ // }\n", "r.json", "Project manifest has no closing root"},
      {"", "r.json", "Project manifest has no closing root"},
      {"Project { /* open", "r.json", "Unclosed OpenDDL comment"},
      {"Project { \"open", "r.json", "Unclosed OpenDDL string"},
      {"Project { }", "r.json", "Missing FormatVersion"},
      {manifest_text("string %Description{\"\xFF\"}\n"), "r.json", "Project manifest is not UTF-8"},
      {manifest_text(), "deps/\xFF.json", "Unsupported or invalid OpenDDL string escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " <- " + c.reference);
    const auto r = migrate_manifest_text(c.text, path, c.reference);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProjectError::Kind::Invalid);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

// The insertion must not produce a manifest the reader itself would refuse.
TEST(ManifestRewrite, OutputPastTheReadLimitIsRefused) {
  std::string text = manifest_text();
  // The comment is four bytes longer than its run of x, so the text ends up 16 bytes below the
  // limit. The inserted line takes 56 bytes, which puts the output 40 bytes over.
  const std::string pad = "/*" + std::string(manifest_limit - text.size() - 20, 'x') + "*/";
  text = pad + text;
  ASSERT_LE(text.size(), manifest_limit);
  // The input is accepted on its own, so the refusal below is due to the size of the output.
  ASSERT_TRUE(parse(text, path).has_value());
  const auto r = migrate_manifest_text(text, path, "deps/requirements.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Project manifest exceeds 1 MiB");
  // A shorter text with the same content is rewritten.
  const auto ok = migrate_manifest_text(manifest_text(), path, "deps/requirements.json");
  EXPECT_TRUE(ok.has_value());
}

TEST(LegacySelection, SelectedIdsFoldedAndSorted) {
  // IDs are folded to lower case and come out sorted, the fields may stand in either order, and
  // LoadCopy may be left out. Beta is valid but not selected, so it is missing from the result.
  const auto r = selected_legacy_plugins(
      "PluginState { string %ID{\"Zeta\"} bool %Selected{true} bool %LoadCopy{false} }\n"
      "// comment\nPluginState { bool %Selected{false} string %ID{\"Beta\"} }\n"
      "PluginState { string %ID{\"Alpha\"} bool %Selected{true} }");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, (std::set<std::string>{"alpha", "zeta"}));
  // A text with nothing but comments is an empty selection, not an error.
  const auto empty = selected_legacy_plugins(" // nothing\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(LegacySelection, Refusals) {
  // The valid fields that the cases combine, so that each text is wrong in one place.
  const std::string id = "string %ID{\"a\"} ";
  const std::string on = "bool %Selected{true} ";
  // A repeated field counts as malformed, as does a quoted flag, while the bare word in
  // Selected{1} has the right form and fails as a flag. IDs are compared after folding, so "Alpha"
  // and "alpha" are duplicates.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plugin { }", "Legacy selection requires PluginState objects"},
      {"PluginState", "Legacy selection requires PluginState objects"},
      {"PluginState { " + id + on + "} }", "Legacy selection requires PluginState objects"},
      {"PluginState { " + id, "Truncated legacy PluginState"},
      {"PluginState { string %ID{\"a\"", "Truncated legacy PluginState"},
      {"PluginState { string %ID \"a\" } x }", "Malformed or unsupported legacy PluginState field"},
      {"PluginState { int32 %ID{\"a\"} " + on + "}", "Malformed or unsupported legacy PluginState field"},
      {"PluginState { string %Id{\"a\"} " + on + "}", "Malformed or unsupported legacy PluginState field"},
      {"PluginState { string %ID{a} " + on + "}", "Malformed or unsupported legacy PluginState field"},
      {"PluginState { " + id + "bool %Selected{\"true\"} }", "Malformed or unsupported legacy PluginState field"},
      {"PluginState { " + id + on + "bool %LoadCopy{yes} }", "Malformed or unsupported legacy PluginState field"},
      {"PluginState { " + id + id + on + "}", "Malformed or unsupported legacy PluginState field"},
      {"PluginState { " + id + on + on + "}", "Malformed or unsupported legacy PluginState field"},
      {"PluginState { " + id + "bool %Selected{1} }", "Invalid Selected flag in legacy PluginState"},
      {"PluginState { " + on + "}", "PluginState is missing its ID"},
      {"PluginState { string %ID{\"\"} " + on + "}", "PluginState is missing its ID"},
      {"PluginState { string %ID{\"Alpha\"} " + on + "} PluginState { string %ID{\"alpha\"} " + on + "}",
       "Duplicate legacy PluginState ID"},
      {"PluginState { " + id + "}", "PluginState is missing Selected"},
      {"PluginState { string %ID{\"a\\q\"} }", "Unsupported or invalid OpenDDL string escape"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto r = selected_legacy_plugins(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), message);
  }
}

TEST(LegacyRuntime, PathsSorted) {
  // Path is the one field that the second object has, and it is enough. An empty PluginDirectory
  // is accepted, although an empty Path is refused below.
  const auto r = legacy_runtime_modules(
      "Plugin { string %Path{\"b/mod\"} string %PluginDirectory{\"\"} bool %LoadCopy{true} }\n"
      "Plugin { string %Path{\"a/mod\"} }");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, (std::set<std::string>{"a/mod", "b/mod"}));
  EXPECT_TRUE(legacy_runtime_modules("")->empty());
}

TEST(LegacyRuntime, Refusals) {
  const std::string p = "string %Path{\"a\"} ";
  // Unlike in the selection, a repeated field has a message of its own here, and an object that
  // breaks off is malformed rather than truncated. An empty Path is reported the same way as a
  // missing one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PluginState { }", "Legacy runtime configuration requires Plugin objects"},
      {"Plugin", "Legacy runtime configuration requires Plugin objects"},
      {"Plugin { string %Path", "Malformed legacy runtime plugin field"},
      {"Plugin { string %Path{\"a\"} {", "Malformed legacy runtime plugin field"},
      {"Plugin { string %Path {\"a\" \"b\"} }", "Malformed legacy runtime plugin field"},
      {"Plugin { " + p + p + "}", "Duplicate legacy runtime plugin field"},
      {"Plugin { " + p + "string %Other{\"x\"} }", "Unsupported legacy runtime plugin field"},
      {"Plugin { " + p + "int32 %PluginDirectory{\"x\"} }", "Unsupported legacy runtime plugin field"},
      {"Plugin { string %Path{a} }", "Unsupported legacy runtime plugin field"},
      {"Plugin { " + p + "bool %LoadCopy{maybe} }", "Unsupported legacy runtime plugin field"},
      {"Plugin { string %Path{\"\"} }", "Legacy runtime plugin requires Path"},
      {"Plugin { bool %LoadCopy{true} }", "Legacy runtime plugin requires Path"},
      {"Plugin { " + p + "} Plugin { " + p + "}", "Duplicate legacy runtime plugin"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto r = legacy_runtime_modules(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), message);
  }
}

}  // namespace
}  // namespace qel::core::project
