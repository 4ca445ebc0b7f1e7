// The project manifest: the `qelProject` file at the root of every project, a small
// subset of OpenDDL with one root structure `Project` and named fields.
//
// `read` is the one reader of that file: it takes a manifest file or the directory
// holding it, resolves links, requires the final name `qelProject` on a regular file,
// reads at most 1 MiB + 1 byte and validates the content into a `ProjectManifest`.
// `tokenize` and `parse` are the two stages below it: `tokenize` lists a text's
// tokens, whose byte ranges the rewriter builds on; `parse` reads the same tokens
// one at a time, in one pass, keeping only the known fields. Only the first failure
// is reported (a tokenizer failure anywhere in the text first), always as
// `ProjectError::Invalid` with a fixed text (file-system failures as `Io`).
//
// The functions hold no state and may be called from any number of threads; `read`
// blocks on the file system, so callers that must not block run it on their
// blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <forward_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/project/error.hpp"
#include "qel/base/record.hpp"

namespace qel::core::project {

// The manifest's file name, exact.
inline constexpr std::string_view manifest_file_name = "qelProject";
// The largest manifest read, in bytes.
inline constexpr std::size_t manifest_limit = 1'048'576;

struct ProjectManifest {
  std::string id;              // lower-case hyphenated UUID
  std::string name;            // as written, not trimmed
  std::string description;     // empty when absent
  std::string engine_version;  // the three version words joined with "."
  std::string manifest_path;   // canonical absolute path of the manifest file
  std::string plugin_selection = "Editor/PluginSelection.ddl";
  std::string runtime_plugins = "RuntimeConfigs/Plugins.ddl";
  std::optional<std::string> plugin_requirements;  // absent when missing or empty
  bool operator==(const ProjectManifest&) const = default;
};


struct Token {
  enum class Kind : std::uint8_t { Word, String, OpenBrace, CloseBrace, Comma };
  Kind kind;
  // A word's text or a string's decoded value; empty otherwise. It refers into the
  // tokenized text, or, for a string whose value differs from its bytes (escapes),
  // into the `Tokens` that hold the token: it lives as long as both.
  std::string_view text;
  // The token's bytes in the source: for a string the whole quoted literal.
  std::size_t begin = 0;
  std::size_t end = 0;

  bool is_word() const { return kind == Kind::Word; }
  bool is_word(std::string_view w) const { return kind == Kind::Word && text == w; }
};

// The tokens of one text. Move-only: the tokens' texts may refer into `decoded`,
// whose values stay where they are when the list moves but not in a copy.
struct Tokens {
  std::vector<Token> tokens;
  // The byte offset of the text's last close brace token, if there is one.
  std::optional<std::size_t> last_close;
  // The decoded values of the strings that hold an escape, one node each so that
  // a value never moves.
  std::forward_list<std::string> decoded;

  Tokens() = default;
  Tokens(Tokens&&) = default;
  Tokens& operator=(Tokens&&) = default;
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;
};

// Splits `text` (already without leading byte-order marks) into tokens, which refer
// into `text`: it must outlive them. Bytes that are not UTF-8 are taken as word
// characters; `parse_manifest_bytes` refuses such a text before it gets here.
Result<Tokens> tokenize(std::string_view text);

// Parses a text without leading byte-order marks into a validated manifest whose
// `manifest_path` is `manifest_path`.
Result<ProjectManifest> parse(std::string_view text, std::string_view manifest_path);

// The file's bytes: refused unless UTF-8; every leading U+FEFF is removed; then `parse`.
Result<ProjectManifest> parse_manifest_bytes(std::string_view bytes,
                                             std::string_view manifest_path);

// Reads the manifest at `path`: a `qelProject` file or a directory holding one.
Result<ProjectManifest> read(const std::filesystem::path& path);

// The text of the single string token of a field's body, or
// "Expected exactly one string value".
Result<std::string> string_field(std::span<const Token> body);

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool operator==(const Version&) const = default;
};

// Three "."-separated parts, each an optional "+" and one or more ASCII digits of a
// value that fits 32 bits (leading zeros allowed); anything else is nothing.
std::optional<Version> version(std::string_view text);

enum class Compatibility : std::uint8_t { Yes, No, Unknown };

// Whether a build of version `build` opens a project of version `project`: the same
// major and a (minor, patch) not lower than the project's.
Compatibility compatible(std::string_view project, std::string_view build);

// `text` without leading U+FEFF characters.
std::string_view strip_byte_order_marks(std::string_view text);

// True for a text that is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace qel::core::project

namespace qel::base::record {

// {"id", "name", "description", "engine_version", "manifest_path",
//  "plugin_requirements" (null when absent), "runtime_plugins"}.
template <>
struct Fields<core::project::ProjectManifest> {
  using R = core::project::ProjectManifest;
  static constexpr std::string_view name = "ProjectManifest";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("id", &R::id),
                 required("name", &R::name),
                 required("description", &R::description),
                 required("engine_version", &R::engine_version),
                 required("manifest_path", &R::manifest_path),
                 nullable("plugin_requirements", &R::plugin_requirements),
                 required("runtime_plugins", &R::runtime_plugins)};
};

}  // namespace qel::base::record
