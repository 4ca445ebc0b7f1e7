/*
 * Edits and reads project text at token level, so a change to a manifest leaves the bytes around
 * it as they were. The migration splices a quoted requirements reference into the manifest text
 * and parses the outcome again, so a caller gets either a checked text together with its parsed
 * form or an error. The two legacy readers walk a flat token sequence of objects whose fields take
 * five tokens, and refuse a shape they do not know instead of skipping it.
 */
#include "qel/core/project/rewrite.hpp"

#include <cstdio>
#include <optional>
#include <vector>

namespace qel::core::project {

// Builds the quoted form that is spliced into manifest text. The reserve covers the two quotes;
// escapes may still make the string grow.
std::string string_literal(std::string_view reference) {
  std::string out;
  out.reserve(reference.size() + 2);
  out.push_back('"');
  for (const char c : reference) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
        // negative and escape them; they have to pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Sets the requirements reference in the root object, replacing an existing value or adding a
// field before the final closing brace. The input text is not modified, and a failure at any step
// returns an error without partial text.
Result<MigratedManifest> migrate_manifest_text(std::string_view text,
                                               std::string_view manifest_path,
                                               std::string_view reference) {
  if (!is_utf8(text)) return std::unexpected(invalid("Project manifest is not UTF-8"));
  auto tokenized = tokenize(text);
  if (!tokenized) return std::unexpected(std::move(tokenized).error());
  if (!tokenized->last_close)
    return std::unexpected(invalid("Project manifest has no closing root"));
  const std::vector<Token>& tokens = tokenized->tokens;
  const std::string literal = string_literal(reference);

  // Depth 1 restricts the search to fields directly inside the root, so a field of the same name
  // in a nested object is left alone. The value sits two tokens after the name, past the brace. If
  // several fields match, the last one is replaced.
  const Token* marked = nullptr;
  long depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::Kind::OpenBrace) {
      ++depth;
    } else if (t.kind == Token::Kind::CloseBrace) {
      --depth;
    } else if (depth == 1 && (t.is_word("%PluginRequirements") || t.is_word("$PluginRequirements")) &&
               i + 2 < tokens.size() && tokens[i + 2].kind == Token::Kind::String) {
      marked = &tokens[i + 2];
    }
  }

  std::string out;
  if (marked) {
    out.reserve(text.size() + literal.size());
    // The literal brings its own quotes, so it takes the place of the whole string token from
    // begin to end.
    out.append(text.substr(0, marked->begin));
    out.append(literal);
    out.append(text.substr(marked->end));
  } else {
    const std::size_t close = *tokenized->last_close;
    // The fixed text around the literal is 30 characters before it and 2 after it, hence 32.
    out.reserve(text.size() + literal.size() + 32);
    out.append(text.substr(0, close));
    out.append("\n  string %PluginRequirements{");
    out.append(literal);
    out.append("}\n");
    out.append(text.substr(close));
  }

  // The splice relied on tokens alone, so the parser has the last word: the new text must be a
  // valid manifest and must yield exactly the requested reference. This also catches a match that
  // was not really the root field.
  auto manifest = parse(strip_byte_order_marks(out), manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  if (manifest->plugin_requirements != reference)
    return std::unexpected(
        invalid("Could not set the portable requirements reference into the Project root"));
  if (out.size() > manifest_limit)
    return std::unexpected(invalid("Project manifest exceeds 1 MiB"));
  return MigratedManifest{std::move(out), std::move(*manifest)};
}

namespace {

// One five-token field: type word, name word, open brace, value, close brace.
struct LegacyField {
  std::string_view type;
  std::string_view name;
  // Points into the token vector passed to legacy_field(), so that vector must outlive this
  // struct.
  const Token* value;
};

// Reads tokens[at] to tokens[at + 4] without a bounds check; callers first make sure that five
// tokens remain. A different shape gives nullopt, and the caller picks the error.
std::optional<LegacyField> legacy_field(const std::vector<Token>& tokens, std::size_t at) {
  const Token& type = tokens[at];
  const Token& name = tokens[at + 1];
  const Token& value = tokens[at + 3];
  if (!type.is_word() || !name.is_word() || tokens[at + 2].kind != Token::Kind::OpenBrace ||
      (value.kind != Token::Kind::Word && value.kind != Token::Kind::String) ||
      tokens[at + 4].kind != Token::Kind::CloseBrace)
    return std::nullopt;
  return LegacyField{type.text, name.text, &value};
}

bool is_flag(const Token& value) {
  return value.is_word("true") || value.is_word("false");
}

// Folds A to Z only, independent of the locale; bytes of non-ASCII characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Returns the lower-cased IDs of the plugins marked as selected. For PluginState{string %ID{"Foo"}
// bool %Selected{true}} the result is {"foo"}; with false it is empty. Text without tokens also
// gives an empty set, and one bad object fails the whole call.
Result<std::set<std::string>> selected_legacy_plugins(std::string_view text) {
  auto tokenized = tokenize(text);
  if (!tokenized) return std::unexpected(std::move(tokenized).error());
  const std::vector<Token>& tokens = tokenized->tokens;
  const std::size_t n = tokens.size();
  // Holds unselected IDs too, so Foo and foo collide even when neither or only one of them is
  // selected.
  std::set<std::string> seen;
  std::set<std::string> selected;
  std::size_t at = 0;
  while (at < n) {
    if (!tokens[at].is_word("PluginState") || at + 1 >= n ||
        tokens[at + 1].kind != Token::Kind::OpenBrace)
      return std::unexpected(invalid("Legacy selection requires PluginState objects"));
    at += 2;
    std::optional<std::string> id;
    std::optional<bool> flag;
    while (true) {
      if (at < n && tokens[at].kind == Token::Kind::CloseBrace) {
        ++at;
        break;
      }
      // at never passes n, because each advance is preceded by a length check, so the unsigned
      // subtraction cannot wrap. At the end of the tokens it gives 0 and is reported as truncated.
      if (n - at < 5) return std::unexpected(invalid("Truncated legacy PluginState"));
      const auto field = legacy_field(tokens, at);
      const auto malformed = [] {
        return std::unexpected(invalid("Malformed or unsupported legacy PluginState field"));
      };
      if (!field) return malformed();
      const Token& value = *field->value;
      if (field->name == "%Selected" && field->type == "bool" && value.is_word()) {
        if (flag) return malformed();
        if (!is_flag(value))
          return std::unexpected(invalid("Invalid Selected flag in legacy PluginState"));
        flag = value.text == "true";
      } else if (field->name == "%ID" && field->type == "string" &&
                 value.kind == Token::Kind::String) {
        if (id) return malformed();
        id = value.text;
      } else if (field->name == "%LoadCopy" && field->type == "bool" && is_flag(value)) {
        // Kept in the old files; it has no meaning for the selection.
      } else {
        return malformed();
      }
      at += 5;
    }
    if (!id || id->empty()) return std::unexpected(invalid("PluginState is missing its ID"));
    std::string folded = ascii_lower(*id);
    if (!seen.insert(folded).second)
      return std::unexpected(invalid("Duplicate legacy PluginState ID"));
    if (!flag) return std::unexpected(invalid("PluginState is missing Selected"));
    if (*flag) selected.insert(std::move(folded));
  }
  return selected;
}

// Collects the module path of each Plugin object. Unlike the IDs above, paths are compared
// exactly, without case folding, and a repeated path is an error.
Result<std::set<std::string>> legacy_runtime_modules(std::string_view text) {
  auto tokenized = tokenize(text);
  if (!tokenized) return std::unexpected(std::move(tokenized).error());
  const std::vector<Token>& tokens = tokenized->tokens;
  const std::size_t n = tokens.size();
  std::set<std::string> paths;
  std::size_t at = 0;
  while (at < n) {
    if (!tokens[at].is_word("Plugin") || at + 1 >= n ||
        tokens[at + 1].kind != Token::Kind::OpenBrace)
      return std::unexpected(invalid("Legacy runtime configuration requires Plugin objects"));
    at += 2;
    std::optional<std::string> path;
    // Views of the field names met in this object; the tokens they come from live until the
    // function returns. A repeat of any field is refused here, so path is assigned at most once.
    std::set<std::string_view> names;
    while (true) {
      if (at < n && tokens[at].kind == Token::Kind::CloseBrace) {
        ++at;
        break;
      }
      const auto field = n - at < 5 ? std::nullopt : legacy_field(tokens, at);
      if (!field) return std::unexpected(invalid("Malformed legacy runtime plugin field"));
      if (!names.insert(field->name).second)
        return std::unexpected(invalid("Duplicate legacy runtime plugin field"));
      const Token& value = *field->value;
      if (field->name == "%Path" && field->type == "string" &&
          value.kind == Token::Kind::String) {
        path = value.text;
      } else if (field->name == "%PluginDirectory" && field->type == "string" &&
                 value.kind == Token::Kind::String) {
      } else if (field->name == "%LoadCopy" && field->type == "bool" && is_flag(value)) {
      } else {
        return std::unexpected(invalid("Unsupported legacy runtime plugin field"));
      }
      at += 5;
    }
    if (!path || path->empty())
      return std::unexpected(invalid("Legacy runtime plugin requires Path"));
    if (!paths.insert(std::move(*path)).second)
      return std::unexpected(invalid("Duplicate legacy runtime plugin"));
  }
  return paths;
}

}  // namespace qel::core::project
