#include "qel/core/project/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "qel/base/fs.hpp"
#include "qel/base/json/value.hpp"
#include "qel/base/sorted_texts.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/documents/model/installation.hpp"

namespace qel::core::project {

namespace {

using base::decode_utf8;
using base::is_white_space;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// What a byte below 0x80 is to the tokenizer; the bytes from 0x80 on are decoded
// (white space or part of a word). Nearly every byte of a manifest is read through
// this table alone.
enum class Byte : std::uint8_t { Word, Space, Delimiter, Quote, Slash, High };

constexpr std::array<Byte, 256> byte_classes = [] {
  std::array<Byte, 256> classes{};
  for (std::size_t c = 0x80; c < 0x100; ++c) classes[c] = Byte::High;
  for (std::size_t c = 0x09; c <= 0x0D; ++c) classes[c] = Byte::Space;
  classes[' '] = Byte::Space;
  classes['{'] = classes['}'] = classes[','] = Byte::Delimiter;
  classes['"'] = Byte::Quote;
  classes['/'] = Byte::Slash;
  return classes;
}();

Byte byte_class(char c) { return byte_classes[static_cast<unsigned char>(c)]; }

// Where the word whose later characters start at `at` ends: at white space, a
// double quote, a comma, a slash or a brace. A byte that starts no well-formed
// sequence is a word character.
std::size_t wide_word_end(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  while (at < n) {
    const Byte b = byte_class(text[at]);
    if (b == Byte::Word) {
      ++at;
      continue;
    }
    if (b != Byte::High) break;
    const auto d = decode_utf8(text, at);
    if (d.length == 0) {
      ++at;
      continue;
    }
    if (is_white_space(d.code)) break;
    at += d.length;
  }
  return at;
}

// The same, for the common word of ASCII bytes alone without a call.
inline std::size_t word_end(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  for (; at < n; ++at) {
    const Byte b = byte_class(text[at]);
    if (b == Byte::High) return wide_word_end(text, at);
    if (b != Byte::Word) break;
  }
  return at;
}

// The tokens of a text one at a time: `tokenize` keeps them all, `parse` only the few
// it needs, so that reading a megabyte of short fields builds no list of its tokens.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token into `token`; false at the end of the text and at a failure, and
  // from then on. Words, braces, commas and ASCII white space, nearly all of a
  // manifest, are read here; the rest in `read_other`.
  bool next(Token& token) {
    const std::string_view text = text_;
    while (at_ < text.size()) {
      const std::size_t begin = at_;
      switch (byte_class(text[begin])) {
        case Byte::Space:
          ++at_;
          continue;
        case Byte::Word:
          at_ = word_end(text, begin + 1);
          token = Token{Token::Kind::Word, text.substr(begin, at_ - begin), begin, at_};
          return true;
        case Byte::Delimiter: {
          const char c = text[begin];
          const auto kind = c == '{'   ? Token::Kind::OpenBrace
                            : c == '}' ? Token::Kind::CloseBrace
                                       : Token::Kind::Comma;
          if (kind == Token::Kind::CloseBrace) last_close_ = begin;
          token = Token{kind, std::string_view(), begin, begin + 1};
          at_ = begin + 1;
          return true;
        }
        default:
          switch (read_other(token)) {
            case Step::Token:
              return true;
            case Step::Skipped:
              continue;
            case Step::Failed:
              return false;
          }
      }
    }
    return false;
  }

  // Reads the rest of the text: tokenizing comes before the structure, so a failure
  // of the tokenizer anywhere in the text is the first failure of a parse.
  void finish() {
    Token token{};
    while (next(token)) {
    }
  }

  // The tokenizer's failure, if `next` met one.
  std::optional<std::string_view> failure() const { return failure_; }
  std::optional<std::size_t> last_close() const { return last_close_; }
  std::forward_list<std::string> take_decoded() { return std::move(decoded_); }

 private:
  enum class Step : std::uint8_t { Token, Skipped, Failed };

  // A string, a slash (a comment or a word) or a byte from 0x80 on (white space or
  // a word) at `at_`.
  Step read_other(Token& token) {
    const std::string_view text = text_;
    const std::size_t n = text.size();
    const std::size_t begin = at_;
    switch (byte_class(text[begin])) {
      case Byte::Quote: {
        // One pass finds the closing quote and tells whether the literal's bytes are
        // its value: no escape and no control character (a control character is
        // refused even right after a backslash).
        std::size_t j = begin + 1;
        bool escaped = false;
        bool control = false;
        while (j < n && text[j] != '"') {
          const auto u = static_cast<unsigned char>(text[j]);
          if (u < 0x20) control = true;
          if (u != '\\') {
            ++j;
            continue;
          }
          escaped = true;
          if (j + 1 < n && static_cast<unsigned char>(text[j + 1]) < 0x20) control = true;
          j += 2;
        }
        if (j >= n) return fail("Unclosed OpenDDL string");
        if (control) return fail("Unsupported or invalid OpenDDL string escape");
        at_ = j + 1;
        const std::string_view literal = text.substr(begin, at_ - begin);
        const std::string_view inner = literal.substr(1, literal.size() - 2);
        // The caller's text is already known to be UTF-8 where it matters, but a
        // literal taken as it stands must be too.
        if (!escaped && is_utf8(inner)) {
          token = Token{Token::Kind::String, inner, begin, at_};
          return Step::Token;
        }
        auto document = base::json::Document::read(literal, base::json::Mode::Strict);
        if (!document || document->root().kind() != base::json::Kind::String)
          return fail("Unsupported or invalid OpenDDL string escape");
        const std::string& value = decoded_.emplace_front(document->root().string());
        token = Token{Token::Kind::String, value, begin, at_};
        return Step::Token;
      }
      case Byte::Slash:
        if (begin + 1 < n && text[begin + 1] == '/') {
          const std::size_t eol = text.find('\n', begin + 2);
          at_ = eol == std::string_view::npos ? n : eol + 1;
          return Step::Skipped;
        }
        if (begin + 1 < n && text[begin + 1] == '*') {
          const std::size_t close = text.find("*/", begin + 2);
          if (close == std::string_view::npos) return fail("Unclosed OpenDDL comment");
          at_ = close + 2;
          return Step::Skipped;
        }
        // A slash that begins no comment begins a word of its own.
        at_ = word_end(text, begin + 1);
        break;
      default: {
        const auto d = decode_utf8(text, begin);
        if (d.length != 0 && is_white_space(d.code)) {
          at_ = begin + d.length;
          return Step::Skipped;
        }
        at_ = word_end(text, begin + (d.length == 0 ? 1 : d.length));
        break;
      }
    }
    token = Token{Token::Kind::Word, text.substr(begin, at_ - begin), begin, at_};
    return Step::Token;
  }

  Step fail(std::string_view message) {
    failure_ = message;
    at_ = text_.size();
    return Step::Failed;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::optional<std::string_view> failure_;
  std::optional<std::size_t> last_close_;
  // The values of the strings that hold an escape, one node each so that a value
  // never moves.
  std::forward_list<std::string> decoded_;
};

}  // namespace

std::string_view strip_byte_order_marks(std::string_view text) {
  while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  return text;
}

bool is_utf8(std::string_view text) { return base::valid_utf8(text); }

Result<Tokens> tokenize(std::string_view text) {
  Tokens out;
  // Room for the tokens in one allocation, from the delimiters (a field's two braces
  // come with its type, its name and a value or two): a megabyte of short fields is
  // some 400,000 tokens, which growing the list step by step copies over and over.
  // No token is shorter than a byte, which bounds the guess.
  const auto delimiters = static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return c == '{' || c == '}' || c == ','; }));
  out.tokens.reserve(std::min(text.size(), delimiters * 5 / 2) + 1);
  Lexer lexer(text);
  Token token{};
  while (lexer.next(token)) out.tokens.push_back(token);
  if (const auto failure = lexer.failure()) return std::unexpected(invalid(*failure));
  out.last_close = lexer.last_close();
  out.decoded = lexer.take_decoded();
  return out;
}

Result<std::string> string_field(std::span<const Token> body) {
  if (body.size() != 1 || body[0].kind != Token::Kind::String)
    return std::unexpected(invalid("Expected exactly one string value"));
  return std::string(body[0].text);
}

std::optional<Version> version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 3) return std::nullopt;
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t next = std::uint64_t{value} * 10 + static_cast<std::uint64_t>(c - '0');
      if (next > 0xFFFF'FFFFull) return std::nullopt;
      value = static_cast<std::uint32_t>(next);
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

Compatibility compatible(std::string_view project, std::string_view build) {
  const auto p = version(project);
  const auto b = version(build);
  if (!p || !b) return Compatibility::Unknown;
  if (p->major != b->major) return Compatibility::No;
  const bool newer = b->minor != p->minor ? b->minor > p->minor : b->patch >= p->patch;
  return newer ? Compatibility::Yes : Compatibility::No;
}

namespace {

// A known field as read: its type word and the first tokens of its body, which tell
// every shape a known field may have (one token, or five): a longer body keeps six,
// as many as tell it is none of them.
struct Field {
  std::string_view type;
  std::array<Token, 6> head{};
  std::size_t size = 0;

  void add(const Token& token) {
    if (size < head.size()) head[size++] = token;
  }
  std::span<const Token> body() const { return std::span(head).first(size); }
};

// The names of the named fields, for the duplicate check. Each name is noted in the
// order met as a part of its hash beside the offset of its name word in the text (a
// manifest is a megabyte at most, so 32 bits hold it); once the fields are read, the
// notes are sorted by hash, so that equal names lie side by side and only names of
// equal hash are compared, by a sorted check: names crafted for one hash value cost a
// sort, not the square of their count. A table probed at each hash's place would miss
// the cache at nearly every name of a megabyte of short fields; the passes of a radix
// sort run through memory in order.
class FieldNames {
 public:
  FieldNames(std::string_view text, std::size_t most) : text_(text) { notes_.reserve(most); }

  // `name` is the name of the name word at `name_word`.
  void add(std::size_t name_word, std::string_view name) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    notes_.push_back(std::uint64_t{hash >> 32} << 32 | name_word);
  }

  // The name, without its sigil, of the name word at `name_word`.
  std::string_view name_at(std::size_t name_word) const {
    return text_.substr(name_word + 1, word_end(text_, name_word + 1) - name_word - 1);
  }

  // The name word of the first field whose name an earlier field has, if any.
  std::optional<std::size_t> first_duplicate() {
    sort_by_hash();
    std::optional<std::size_t> first;
    for (std::size_t group = 0; group < notes_.size();) {
      std::size_t end = group + 1;
      while (end < notes_.size() && notes_[end] >> 32 == notes_[group] >> 32) ++end;
      // Within a group the notes are in the order met, so the first repeat of the
      // group's names is the group's first duplicate.
      if (end - group > 1) {
        std::vector<std::string_view> names;
        names.reserve(end - group);
        for (std::size_t k = group; k < end; ++k) names.push_back(name_at(word(notes_[k])));
        const auto repeat = base::SortedTexts<base::Folding::None>(std::move(names)).first_repeat();
        if (repeat && (!first || word(notes_[group + *repeat]) < *first))
          first = word(notes_[group + *repeat]);
      }
      group = end;
    }
    return first;
  }

 private:
  static std::size_t word(std::uint64_t note) { return static_cast<std::uint32_t>(note); }

  // By hash, and in the order met among equal hashes: the notes were made in the
  // order of the text, and each pass of the radix sort keeps the order of equal digits.
  void sort_by_hash() {
    if (notes_.size() < 4096) {
      std::ranges::sort(notes_);
      return;
    }
    constexpr std::size_t bits = 11;
    constexpr std::size_t buckets = std::size_t{1} << bits;
    constexpr std::size_t passes = 3;  // 33 bits cover the hash's 32
    std::array<std::array<std::uint32_t, buckets>, passes> counts{};
    const auto digit = [](std::uint64_t note, std::size_t pass) {
      return static_cast<std::size_t>(note >> (32 + pass * bits)) & (buckets - 1);
    };
    for (const std::uint64_t note : notes_)
      for (std::size_t pass = 0; pass < passes; ++pass) ++counts[pass][digit(note, pass)];
    std::vector<std::uint64_t> other(notes_.size());
    for (std::size_t pass = 0; pass < passes; ++pass) {
      std::uint32_t offset = 0;
      for (std::uint32_t& count : counts[pass]) offset += std::exchange(count, offset);
      for (const std::uint64_t note : notes_) other[counts[pass][digit(note, pass)]++] = note;
      notes_.swap(other);
    }
  }

  std::string_view text_;
  std::vector<std::uint64_t> notes_;
};

enum class PathRule : std::uint8_t { None, Required, EmptyAllowed };

struct Known {
  std::string_view name;
  std::string_view type;
  bool is_string;
  PathRule rule;
};

constexpr std::array<Known, 13> known_fields{{
    {"FormatVersion", "unsigned_int32", false, PathRule::None},
    {"ID", "string", true, PathRule::None},
    {"EngineVersion", "unsigned_int32", false, PathRule::None},
    {"Name", "string", true, PathRule::None},
    {"Description", "string", true, PathRule::None},
    {"DataDirectories", "string", true, PathRule::Required},
    {"PluginSelection", "string", true, PathRule::Required},
    {"RuntimePlugins", "string", true, PathRule::Required},
    {"AssetProfiles", "string", true, PathRule::Required},
    {"CppSettings", "string", true, PathRule::Required},
    {"ActiveAssetProfile", "string", true, PathRule::None},
    {"DefaultScene", "string", true, PathRule::EmptyAllowed},
    {"PluginRequirements", "string", true, PathRule::EmptyAllowed},
}};

// The index in `known_fields` of the field named `name`, or `unknown_field`. Most
// names of a long manifest are none, and most of those have a length no known name
// has.
constexpr std::size_t unknown_field = known_fields.size();

std::size_t known_field(std::string_view name) {
  constexpr std::uint64_t lengths = [] {
    std::uint64_t mask = 0;
    for (const Known& known : known_fields) mask |= std::uint64_t{1} << known.name.size();
    return mask;
  }();
  if (name.size() >= 64 || (lengths >> name.size() & 1) == 0) return unknown_field;
  return static_cast<std::size_t>(std::ranges::find(known_fields, name, &Known::name) -
                                  known_fields.begin());
}

bool relative_path(std::string_view value) {
  if (value.starts_with('/') || value.starts_with('\\') || value.starts_with('>')) return false;
  if (value.find_first_of("\\:") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = value.find('/', start);
    const std::string_view part =
        value.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> project_uuid(std::string_view value) {
  std::string_view text = base::trim_white_space(value);
  while (text.starts_with('{')) text.remove_prefix(1);
  while (text.ends_with('}')) text.remove_suffix(1);
  text = base::trim_white_space(text);
  // The plain, hyphenated or URN form; the braces are gone already.
  const auto uuid = distribution::model::read_uuid(text);
  if (!uuid) return std::unexpected(invalid("Invalid project UUID"));
  if (std::ranges::all_of(*uuid, [](std::uint8_t byte) { return byte == 0; }))
    return std::unexpected(invalid("Project UUID must not be zero"));
  return distribution::model::canonical_uuid(*uuid);
}

// The position of a known field in `known_fields`, found while compiling: a name
// that is not a known field does not build.
consteval std::size_t field(std::string_view name) {
  for (std::size_t k = 0; k < known_fields.size(); ++k)
    if (known_fields[k].name == name) return k;
  throw "not a known field";
}

// The known fields as read, and the string values of those that are strings, each
// at its place in `known_fields`.
using KnownFields = std::array<std::optional<Field>, known_fields.size()>;
using KnownValues = std::array<std::optional<std::string>, known_fields.size()>;

// The body of a field whose open brace was read; only a known field's is kept.
bool read_body(Lexer& lexer, Field* kept) {
  Token token{};
  for (std::size_t depth = 1;;) {
    if (!lexer.next(token)) return false;
    if (token.kind == Token::Kind::OpenBrace) ++depth;
    if (token.kind == Token::Kind::CloseBrace && --depth == 0) return true;
    if (kept) kept->add(token);
  }
}

// The root and its fields, as the tokens come: the known fields kept, every name
// noted in `names`. A failure is the structure's message; the caller tells whether a
// failure of an earlier stage comes first.
std::expected<KnownFields, std::string_view> read_fields(Lexer& lexer, FieldNames& names) {
  Token token{};
  if (!lexer.next(token) || !token.is_word("Project") || !lexer.next(token) ||
      token.kind != Token::Kind::OpenBrace)
    return std::unexpected("Expected one Project root");
  KnownFields fields;
  while (true) {
    if (!lexer.next(token)) return std::unexpected("Expected OpenDDL field");
    if (token.kind == Token::Kind::CloseBrace) {
      if (!lexer.next(token) && !lexer.failure()) return fields;
      return std::unexpected("Unexpected content after Project root");
    }
    if (!token.is_word()) return std::unexpected("Expected OpenDDL field");
    const std::string_view type = token.text;
    if (!lexer.next(token)) return std::unexpected("Unclosed OpenDDL field");
    std::optional<std::size_t> name_word;
    std::string_view name;
    if (token.is_word() && (token.text.starts_with('$') || token.text.starts_with('%'))) {
      name_word = token.begin;
      name = token.text.substr(1);
      if (!lexer.next(token)) return std::unexpected("Unclosed OpenDDL field");
    }
    if (token.kind != Token::Kind::OpenBrace) return std::unexpected("Expected field body");
    // Only a known field's body is kept (a later one of the same name is a duplicate,
    // refused before the body is looked at).
    const std::size_t known = name_word ? known_field(name) : unknown_field;
    Field* kept = known == unknown_field ? nullptr : &fields[known].emplace(Field{type});
    if (!read_body(lexer, kept)) return std::unexpected("Unclosed OpenDDL field");
    if (name_word) names.add(*name_word, name);
  }
}

// The types, string shapes and paths of every known field present, in table order.
Result<KnownValues> checked_values(const KnownFields& fields) {
  KnownValues values;
  for (std::size_t k = 0; k < known_fields.size(); ++k) {
    const Known& known = known_fields[k];
    if (!fields[k]) continue;
    if (fields[k]->type != known.type)
      return std::unexpected(invalid("Incorrect type for " + std::string(known.name)));
    if (!known.is_string) continue;
    auto value = string_field(fields[k]->body());
    if (!value) return std::unexpected(std::move(value).error());
    const bool path_ok = known.rule == PathRule::None ||
                         (known.rule == PathRule::EmptyAllowed && value->empty()) ||
                         relative_path(*value);
    if (!path_ok)
      return std::unexpected(invalid("Invalid relative path in " + std::string(known.name)));
    values[k] = std::move(*value);
  }
  return values;
}

// "major.minor.patch" from the body of EngineVersion: three words between two commas.
Result<std::string> engine_version(const Field& field) {
  const auto b = field.body();
  if (b.size() != 5 || !b[0].is_word() || b[1].kind != Token::Kind::Comma || !b[2].is_word() ||
      b[3].kind != Token::Kind::Comma || !b[4].is_word())
    return std::unexpected(invalid("EngineVersion must contain three unsigned integers"));
  std::string text =
      std::string(b[0].text).append(".").append(b[2].text).append(".").append(b[4].text);
  if (!version(text)) return std::unexpected(invalid("Invalid engine version"));
  return text;
}

// The manifest from its checked fields: the required ones first, in this order.
Result<ProjectManifest> manifest_of(const KnownFields& fields, KnownValues values,
                                    std::string_view manifest_path) {
  const auto& format = fields[field("FormatVersion")];
  if (!format) return std::unexpected(invalid("Missing FormatVersion"));
  if (format->body().size() != 1 || !format->body()[0].is_word("1"))
    return std::unexpected(invalid("Unsupported Project format version"));

  auto& id_text = values[field("ID")];
  if (!id_text) return std::unexpected(invalid("Missing ID"));
  auto id = project_uuid(*id_text);
  if (!id) return std::unexpected(std::move(id).error());

  auto& name = values[field("Name")];
  if (!name) return std::unexpected(invalid("Missing Name"));
  if (base::trim_white_space(*name).empty())
    return std::unexpected(invalid("Project name must not be empty"));

  const auto& engine = fields[field("EngineVersion")];
  if (!engine) return std::unexpected(invalid("Missing EngineVersion"));
  auto engine_text = engine_version(*engine);
  if (!engine_text) return std::unexpected(std::move(engine_text).error());

  ProjectManifest manifest;
  manifest.id = std::move(*id);
  manifest.name = std::move(*name);
  if (auto& description = values[field("Description")])
    manifest.description = std::move(*description);
  manifest.engine_version = std::move(*engine_text);
  manifest.manifest_path = std::string(manifest_path);
  if (auto& selection = values[field("PluginSelection")])
    manifest.plugin_selection = std::move(*selection);
  if (auto& runtime = values[field("RuntimePlugins")])
    manifest.runtime_plugins = std::move(*runtime);
  if (auto& requirements = values[field("PluginRequirements")];
      requirements && !requirements->empty())
    manifest.plugin_requirements = std::move(*requirements);
  return manifest;
}

}  // namespace

Result<ProjectManifest> parse(std::string_view text, std::string_view manifest_path) {
  // One pass: the structure is read as the tokens come, keeping only the known
  // fields; every name is noted once, and the notes are checked for a duplicate once
  // the fields are read, so the read costs the same however the megabyte is split
  // into fields. Failures are told in the order of the stages: the tokenizer's
  // anywhere in the text, then a duplicate, then the structure's.
  Lexer lexer(text);
  // A named field takes six bytes at least ("a $b{}"): room for the notes without
  // counting.
  FieldNames names(text, text.size() / 6 + 1);
  auto fields = read_fields(lexer, names);
  if (!fields) lexer.finish();
  if (const auto failure = lexer.failure()) return std::unexpected(invalid(*failure));
  if (const auto first = names.first_duplicate())
    return std::unexpected(invalid("Duplicate field " + std::string(names.name_at(*first))));
  if (!fields) return std::unexpected(invalid(fields.error()));
  auto values = checked_values(*fields);
  if (!values) return std::unexpected(std::move(values).error());
  return manifest_of(*fields, std::move(*values), manifest_path);
}

Result<ProjectManifest> parse_manifest_bytes(std::string_view bytes,
                                             std::string_view manifest_path) {
  if (!is_utf8(bytes)) return std::unexpected(invalid("Project manifest is not UTF-8"));
  return parse(strip_byte_order_marks(bytes), manifest_path);
}

Result<ProjectManifest> read(const std::filesystem::path& path) {
  std::filesystem::path candidate = path;
  if (auto st = base::fs::status(path, true); st && S_ISDIR(st->st_mode)) candidate = path / manifest_file_name;
  auto resolved = base::fs::canonical(candidate);
  if (!resolved) return std::unexpected(ProjectError::io_at(resolved.error().io_code(), candidate));
  const std::filesystem::path& canonical = *resolved;
  if (const auto st = base::fs::status(canonical, true);
      canonical.filename() != manifest_file_name || !st || !S_ISREG(st->st_mode))
    return std::unexpected(invalid("Select a qelProject file or its directory"));

  // O_NONBLOCK and the check after opening keep a file swapped for a FIFO or a
  // device since the check above from blocking or being read.
  auto file = base::fs::open_file(canonical, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::unexpected(ProjectError(base::fs::at_path(std::move(file).error(), canonical)));
  const int fd = file->get();
  auto st = base::fs::status(fd);
  if (!st) return std::unexpected(ProjectError(base::fs::at_path(std::move(st).error(), canonical)));
  if (!S_ISREG(st->st_mode))
    return std::unexpected(invalid("Select a qelProject file or its directory"));
  // One byte past the cap tells a larger file without reading it whole.
  auto bytes = base::fs::read_prefix(fd, manifest_limit + 1);
  if (!bytes) return std::unexpected(ProjectError(base::fs::at_path(std::move(bytes).error(), canonical)));
  file->reset();
  if (bytes->size() > manifest_limit) return std::unexpected(invalid("Project manifest exceeds 1 MiB"));
  const std::string manifest_path = canonical.native();
  if (!is_utf8(manifest_path)) return std::unexpected(invalid("Project path is not Unicode"));
  return parse_manifest_bytes(*bytes, manifest_path);
}


}  // namespace qel::core::project
