/*
 * Parses, prints, orders and matches plugin identifiers and semantic versions. Version::parse
 * bounds the text and runs Grammar, whose read() consumes the text from the front, so its steps
 * work only in the order they are written. Ordering has two layers: precedence() compares numbers
 * and pre-release, and operator<=> adds build metadata to part versions of equal precedence.
 * VersionRange uses precedence() for its bounds and equality for an exact version. The list
 * comparison relies on the grammar, which refuses empty identifiers and leading zeros in numeric
 * pre-release identifiers.
 */
#include "qel/distribution/documents/identifiers.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "qel/base/escape.hpp"
#include "qel/base/pieces.hpp"
#include "qel/base/utf8.hpp"

namespace qel::distribution::plugin {

namespace {

constexpr std::size_t kMaxNamespaceBytes = 128;
constexpr std::size_t kMaxVersionBytes = 128;
constexpr std::size_t kPluginIdMinLabels = 3;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_byte(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// all_of is true for an empty range, hence the separate test: an empty identifier is not numeric.
bool is_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

// ---- the grammar -------------------------------------------------------------

enum class Position : std::uint8_t { Major, Minor, Patch, Pre, Build };

std::string_view name_of(Position position) {
  switch (position) {
    case Position::Major: return "major version number";
    case Position::Minor: return "minor version number";
    case Position::Patch: return "patch version number";
    case Position::Pre: return "pre-release identifier";
    case Position::Build: return "build metadata";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

// Decodes the UTF-8 character at the start of `text` (not empty); a malformed
// sequence reads as U+FFFD so that the message still names something.
char32_t first_character(std::string_view text) {
  const std::size_t length = base::utf8_sequence(text, 0);
  if (length == 0) return U'\uFFFD';
  // Cast to unsigned first: where char is signed, a lead byte such as 0xC3 is negative and would
  // widen with its high bits set.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (length == 1) return lead;
  // Drops the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. For 0xC3 0xA9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return value;
}

// A character literal: the character in single quotes, with the quote, the
// backslash and control characters escaped.
std::string quoted_character(char32_t c) {
  std::string character;
  base::append_utf8(character, c);
  return base::escaped(character, {.quote = '\'', .names = true, .delete_code = true, .c1_codes = true});
}

// Reads a version text front to back; every fault names where it was found.
class Grammar {
 public:
  // Keeps a view, so the text must outlive the Grammar.
  explicit Grammar(std::string_view text) : rest_(text) {}

  // Consumes the text, so a Grammar is good for one call. The first fault ends the reading and
  // comes back as plain text, which Version::parse wraps in an error.
  std::expected<Version, std::string> read() {
    if (rest_.empty()) return std::unexpected("empty string, expected a semver version");
    Version version;
    std::uint64_t numbers[3] = {};
    const Position parts[3] = {Position::Major, Position::Minor, Position::Patch};
    for (int i = 0; i < 3; ++i) {
      // A missing dot is blamed on the number before it: "1.2" fails with an unexpected end of
      // input while parsing the minor version number.
      if (i > 0) {
        if (auto dot = expect_dot(parts[i - 1]); !dot) return std::unexpected(dot.error());
      }
      auto number = numeric(parts[i]);
      if (!number) return std::unexpected(number.error());
      numbers[i] = *number;
    }
    // Remembers the last part read, so that a leftover character is reported against it: in
    // "1.2.3_" the '_' is unexpected after the patch version number.
    Position last = Position::Patch;
    // The pre-release must be tried before the build. After a '+' the hyphen is an ordinary
    // identifier byte, so "1.0.0+a-b" has the build "a-b" and no pre-release.
    if (take('-')) {
      auto pre = identifiers(Position::Pre);
      if (!pre) return std::unexpected(pre.error());
      version.pre = *pre;
      last = Position::Pre;
    }
    if (take('+')) {
      auto build = identifiers(Position::Build);
      if (!build) return std::unexpected(build.error());
      version.build = *build;
      last = Position::Build;
    }
    if (!rest_.empty()) return std::unexpected(unexpected_after(last));
    // The width is checked once the whole text has been read, so a grammar fault further on is
    // reported first. "4294967296.0.0" is well formed but refused here.
    for (const std::uint64_t number : numbers) {
      if (number > UINT32_MAX) return std::unexpected("plugin version component exceeds uint32");
    }
    version.major = static_cast<std::uint32_t>(numbers[0]);
    version.minor = static_cast<std::uint32_t>(numbers[1]);
    version.patch = static_cast<std::uint32_t>(numbers[2]);
    return version;
  }

 private:
  bool take(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::string unexpected_after(Position position) const {
    return "unexpected character " + quoted_character(first_character(rest_)) + " after " +
           std::string(name_of(position));
  }

  std::expected<void, std::string> expect_dot(Position after) {
    if (take('.')) return {};
    if (rest_.empty()) {
      return std::unexpected("unexpected end of input while parsing " + std::string(name_of(after)));
    }
    return std::unexpected(unexpected_after(after));
  }

  // Reads digits up to the first other byte and leaves that byte for the caller. On failure rest_
  // is unchanged, so a message can still quote the character at its front.
  std::expected<std::uint64_t, std::string> numeric(Position position) {
    std::size_t length = 0;
    std::uint64_t value = 0;
    while (length < rest_.size() && is_digit(rest_[length])) {
      // A further digit while the value is still 0 means the first digit was 0: "0" passes and
      // "01" fails.
      if (length > 0 && value == 0) {
        return std::unexpected("invalid leading zero in " + std::string(name_of(position)));
      }
      const auto digit = static_cast<std::uint64_t>(rest_[length] - '0');
      // Tested before the multiplication, so that value * 10 + digit cannot wrap. UINT64_MAX ends
      // in 1615: after 1844674407370955161 the digit 5 still fits and 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) {
        return std::unexpected("value of " + std::string(name_of(position)) +
                               " exceeds u64::MAX");
      }
      value = value * 10 + digit;
      ++length;
    }
    if (length == 0) {
      if (rest_.empty()) {
        return std::unexpected("unexpected end of input while parsing " +
                               std::string(name_of(position)));
      }
      return std::unexpected("unexpected character " + quoted_character(first_character(rest_)) +
                             " while parsing " + std::string(name_of(position)));
    }
    rest_.remove_prefix(length);
    return value;
  }

  // One or more '.'-separated identifiers after a '-' or '+'. Stops at the first
  // byte that cannot belong to an identifier; the caller judges what follows.
  std::expected<std::string, std::string> identifiers(Position position) {
    const std::string empty_segment = "empty identifier segment in " + std::string(name_of(position));
    std::size_t end = 0;
    while (true) {
      // `end` counts the bytes accepted so far, dots included, and `length` those of the current
      // identifier. rest_ stays as it is until the whole list is good.
      std::size_t length = 0;
      while (end + length < rest_.size() && is_identifier_byte(rest_[end + length])) ++length;
      // Catches an empty list, a doubled dot and a trailing dot alike, because the loop comes
      // round again after each dot: "1.0.0-a." fails here.
      if (length == 0) return std::unexpected(empty_segment);
      const std::string_view segment = rest_.substr(end, length);
      // Only a numeric pre-release identifier is barred from a leading zero: "-01" fails, while
      // "-0", "-01a" and "+01" pass.
      if (position == Position::Pre && segment.size() > 1 && segment.front() == '0' &&
          is_digits(segment)) {
        return std::unexpected("invalid leading zero in " + std::string(name_of(position)));
      }
      end += length;
      if (end < rest_.size() && rest_[end] == '.') {
        ++end;
        continue;
      }
      // Must come before remove_prefix, which moves the start that substr counts from.
      std::string text(rest_.substr(0, end));
      rest_.remove_prefix(end);
      return text;
    }
  }

  std::string_view rest_;
};

// ---- ordering ----------------------------------------------------------------

// Digits-only pre-release identifiers have no leading zero, so a longer one is larger
// and equal lengths compare as bytes; no width limit applies.
std::strong_ordering compare_pre_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // "9" sorts before "10" by length, where comparing bytes would put it after.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  // Numeric identifiers rank below all others: 1.0.0-1 comes before 1.0.0-alpha.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less
                                               : std::strong_ordering::greater;
  return a <=> b;
}

// Build identifiers may carry leading zeros: compare the values, then the shorter
// spelling first, so that distinct texts never compare equal.
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // For a text of zeros find_first_not_of gives npos, and substr would throw on a start past the
    // end, so min clamps it to the size. "000" then leaves an empty value, which is shorter than
    // that of "1".
    const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (a_value.size() != b_value.size()) return a_value.size() <=> b_value.size();
    if (auto order = a_value <=> b_value; order != 0) return order;
    // "7" and "007" have the same value and are parted here: "7" comes first.
    return a.size() <=> b.size();
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less
                                               : std::strong_ordering::greater;
  return a <=> b;
}

// Compares two '.'-separated identifier lists from the left; when one is a prefix of
// the other, the shorter list comes first.
template <class CompareIdentifier>
std::strong_ordering compare_lists(std::string_view a, std::string_view b,
                                   CompareIdentifier compare) {
  while (!a.empty() && !b.empty()) {
    const std::size_t a_dot = a.find('.');
    const std::size_t b_dot = b.find('.');
    if (auto order = compare(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
    // Adding 1 to npos would wrap to 0 and keep the list as it was, so the loop would not end; the
    // last identifier leaves an empty view instead.
    a = a_dot == std::string_view::npos ? std::string_view{} : a.substr(a_dot + 1);
    b = b_dot == std::string_view::npos ? std::string_view{} : b.substr(b_dot + 1);
  }
  // At most one list has something left. false orders before true, so the list that ran out is the
  // lesser: "alpha" comes before "alpha.1".
  return !a.empty() <=> !b.empty();
}

std::string optional_debug(const std::optional<Version>& version) {
  return version ? "Some(" + version->debug() + ")" : "None";
}

}  // namespace

// The test for empty text must come first, since front() and back() need a character. "a-1"
// passes; "1a", "a-" and "a--b" fail.
bool label(std::string_view text) {
  if (text.empty() || !is_lower(text.front()) || text.back() == '-') return false;
  if (text.find("--") != std::string_view::npos) return false;
  return std::ranges::all_of(text, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// The number of pieces matters only when every label is good: "org.demo" has good labels but fails
// with a min_labels of 3.
bool namespace_(std::string_view text, std::size_t min_labels) {
  if (text.size() > kMaxNamespaceBytes) return false;
  std::size_t pieces = 0;
  const bool labels = base::detail::each_piece(text, '.', [&](std::string_view piece) {
    ++pieces;
    return label(piece);
  });
  return labels && pieces >= min_labels;
}

Result<PluginId> PluginId::parse(std::string_view text) {
  if (!namespace_(text, kPluginIdMinLabels)) {
    return std::unexpected(invalid("invalid plugin identifier: " + std::string(text)));
  }
  return PluginId(std::string(text));
}

Result<Version> Version::parse(std::string_view text) {
  if (text.size() > kMaxVersionBytes) {
    // The number is written out in the message, so it has to be changed together with
    // kMaxVersionBytes.
    return std::unexpected(invalid("plugin version exceeds 128 bytes"));
  }
  auto version = Grammar(text).read();
  if (!version) return std::unexpected(invalid(version.error()));
  return std::move(*version);
}

// For a parsed version this gives back the text it was read from, because the grammar admits no
// leading zeros in the three numbers and `pre` and `build` are kept as written.
std::string Version::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) text += "-" + pre;
  if (!build.empty()) text += "+" + build;
  return text;
}

std::string Version::debug() const {
  std::string text = "Version(Version { major: " + std::to_string(major) +
                     ", minor: " + std::to_string(minor) + ", patch: " + std::to_string(patch);
  // Identifiers hold only letters, digits, '-' and '.', so nothing needs escaping.
  if (!pre.empty()) text += ", pre: Prerelease(\"" + pre + "\")";
  if (!build.empty()) text += ", build: BuildMetadata(\"" + build + "\")";
  return text + " })";
}

// Leaves build metadata out, so 1.0.0+a and 1.0.0+b are equal here although operator<=> tells them
// apart.
std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      order != 0) {
    return order;
  }
  // A release ranks above its own pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  return compare_lists(a.pre, b.pre, compare_pre_identifier);
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto order = precedence(*this, other); order != 0) return order;
  return compare_lists(build, other.build, compare_build_identifier);
}

Status VersionRange::validate() const {
  // The optionals are tested for holding a value, so an allow_prerelease of false also counts as
  // given and cannot stand beside `exact`.
  if (exact && (min_inclusive || max_exclusive || allow_prerelease)) {
    return std::unexpected(invalid("exact version cannot accompany a range or prerelease policy"));
  }
  // The lower bound is included and the upper is not, so equal bounds admit nothing. precedence()
  // is used as in matches(): bounds that differ only in build metadata count as equal.
  if (!exact && min_inclusive && max_exclusive && precedence(*min_inclusive, *max_exclusive) >= 0) {
    return std::unexpected(invalid("empty version range"));
  }
  return {};
}

// Works on the fields that are set; with none set, each version without a pre-release matches.
bool VersionRange::matches(const Version& version) const {
  if (exact) return version == *exact;
  // A pre-release is kept out even when a bound is itself a pre-release.
  if (!version.pre.empty() && allow_prerelease != true) return false;
  if (min_inclusive && precedence(version, *min_inclusive) < 0) return false;
  if (!max_exclusive) return true;
  // With pre-releases allowed, 2.0.0-rc.1 still lies below a max_exclusive of 2.0.0 and is not
  // stopped by it.
  return precedence(version, *max_exclusive) < 0;
}

std::string VersionRange::debug() const {
  std::string flag = "None";
  if (allow_prerelease) flag = *allow_prerelease ? "Some(true)" : "Some(false)";
  return "VersionRange { exact: " + optional_debug(exact) +
         ", min_inclusive: " + optional_debug(min_inclusive) +
         ", max_exclusive: " + optional_debug(max_exclusive) + ", allow_prerelease: " + flag +
         " }";
}

}  // namespace qel::distribution::plugin
