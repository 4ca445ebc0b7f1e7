#include "qel/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <type_traits>

#include "qel/base/debug_text.hpp"
#include "qel/base/escape.hpp"
#include "qel/base/result.hpp"

namespace qel::base {
namespace {

TEST(IoError, KeepsTheSystemsCodeAndText) {
  const auto gone = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(IoError(gone).display(), gone.message());
  EXPECT_EQ(IoError(gone).errno_value(), ENOENT);
  EXPECT_EQ(IoError(std::error_code(EACCES, std::system_category())).errno_value(), EACCES);
  // A code of another category is no errno.
  EXPECT_EQ(IoError(std::make_error_code(std::future_errc::no_state), "x").errno_value(), 0);
  EXPECT_EQ(IoError(std::error_code(), "x").errno_value(), 0);
  // The path follows the system's text, kept printable.
  EXPECT_EQ(IoError::at(gone, "/d/caf\xe9").display(), gone.message() + ": /d/caf\xef\xbf\xbd");
  errno = EBUSY;
  EXPECT_EQ(IoError::last().errno_value(), EBUSY);
}

TEST(Error, AnswersForTheFailureItHolds) {
  const auto gone = std::make_error_code(std::errc::no_such_file_or_directory);
  const Error io = IoError(gone, "cannot read x");
  EXPECT_EQ(io.kind(), Error::Kind::Io);
  EXPECT_EQ(io.io_code(), gone);
  EXPECT_EQ(io.message(), "cannot read x");
  EXPECT_EQ(io.display(), "cannot read x");
  ASSERT_TRUE(io.io_error());
  EXPECT_FALSE(io.get<JsonError>());

  const Error json = JsonError{"expected value", JsonError::Position{2, 3}};
  EXPECT_EQ(json.kind(), Error::Kind::Json);
  EXPECT_EQ(json.message(), "expected value");
  EXPECT_EQ(json.display(), "expected value at line 2 column 3");
  EXPECT_EQ(json.io_code(), std::error_code());

  const Error refused = Error::refused("not a normal directory: /x");
  EXPECT_EQ(refused.kind(), Error::Kind::Refused);
  EXPECT_EQ(refused.message(), "not a normal directory: /x");
  EXPECT_FALSE(refused.io_error());
}

// A module's refusal of its own, which takes the foundation's refusal as itself.
struct OwnRefusal {
  using wrapped_error = Refusal;
  std::string text;
  explicit OwnRefusal(Refusal refusal) : text(std::move(refusal.message)) {}
  std::string display() const { return "refused: " + text; }
  bool operator==(const OwnRefusal&) const = default;
};
using Taking = ModuleError<IoError, Wrapped<"Json", "JSON: ", JsonError>, OwnRefusal>;
// One that takes no refusal, into which the foundation's error does not convert.
using Partial = ModuleError<IoError, JsonError>;

// The foundation's error spreads into a module error that takes each of its values:
// an I/O error keeps its code, a refusal stays a refusal.
TEST(Error, SpreadsIntoAModuleErrorThatTakesEachValue) {
  const IoError held(std::make_error_code(std::errc::permission_denied), "cannot open y");
  const Taking io = Error(held);
  ASSERT_TRUE(io.get<IoError>());
  EXPECT_EQ(*io.get<IoError>(), held);
  const Taking json = Error(JsonError{"expected value", std::nullopt});
  EXPECT_EQ(json.display(), "JSON: expected value");
  const Taking refused = Error::refused("metadata size limit exceeded");
  EXPECT_EQ(refused.display(), "refused: metadata size limit exceeded");
  EXPECT_FALSE(refused.get<IoError>());
  const std::expected<void, Taking> returned = Status(std::unexpected(Error(held)));
  EXPECT_EQ(returned.error(), Taking(held));
  static_assert(std::is_constructible_v<Taking, Error>);
  static_assert(!std::is_constructible_v<Partial, Error>);
  static_assert(!std::is_constructible_v<IoError, Error>);
}

// The forms a text is shown in, made by the one escaper: each keeps what it kept and
// escapes what it escaped, over one text that holds a quote, a backslash, a line
// feed, a control character, DEL, a C1 control, a byte outside UTF-8, an apostrophe
// and a letter outside ASCII.
TEST(Escaping, EachFormShowsTheSameTextItsOwnWay) {
  const std::string text = "a\"b\\c\n\x01\x7f\xc2\x85\xff'\xc3\xa9";
  EXPECT_EQ(detail::debug_quoted(text), "\"a\\\"b\\\\c\\n\\u{1}\\u{7f}\\u{85}\xff'\xc3\xa9\"");
  // A path in a message: every byte that is not a printable character of valid UTF-8
  // as its two digits, DEL and the C1 controls kept.
  EXPECT_EQ(escaped(text, {.quote = '"', .backslash = true, .invalid_codes = true, .code = Escaping::Code::Byte}),
            "\"a\\\"b\\\\c\\x0a\\x01\x7f\xc2\x85\\xff'\xc3\xa9\"");
  // A log line: only the control characters and DEL, nothing around it.
  EXPECT_EQ(escaped(text, {.delete_code = true, .code = Escaping::Code::Byte}),
            "a\"b\\c\\x0a\\x01\\x7f\xc2\x85\xff'\xc3\xa9");
  // A character in single quotes: the apostrophe escaped, the double quote kept.
  const Escaping character{.quote = '\'', .names = true, .delete_code = true, .c1_codes = true};
  EXPECT_EQ(escaped("'", character), "'\\''");
  EXPECT_EQ(escaped("\"", character), "'\"'");
  EXPECT_EQ(escaped(std::string(1, '\0'), character), "'\\0'");
  EXPECT_EQ(escaped("\xc2\x9f", character), "'\\u{9f}'");
}

// The characters that reorder or hide what is shown around them are codes only in a
// form that asks for them, each as its scalar value, also in a form of byte codes;
// their neighbours outside the blocks stay as they are.
TEST(Escaping, FormatCharactersAreCodesWhereAsked) {
  const std::string text =
      "a\u202eb\u200fc\u2066d\u061ce\u200bf\u2028g\ufeffh"  // marks, overrides, isolates, zero widths
      "\u200a\u2030\u2070\ufefe";  // a space, per mille, superscript zero, and before the BOM
  EXPECT_EQ(escaped(text, {}), text);
  EXPECT_EQ(escaped(text, {.format_codes = true}),
            "a\\u{202e}b\\u{200f}c\\u{2066}d\\u{61c}e\\u{200b}f\\u{2028}g\\u{feff}h"
            "\u200a\u2030\u2070\ufefe");
  EXPECT_EQ(escaped("\u2069\xff", {.format_codes = true, .invalid_codes = true, .code = Escaping::Code::Byte}),
            "\\u{2069}\\xff");
}

}  // namespace
}  // namespace qel::base
