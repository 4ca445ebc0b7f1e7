/*
 * Builds one DistributionError of each kind and compares its display text, bare message, source,
 * debug form and system code. Errors of the base library are then converted, both directly and
 * through QEL_TRY, and must equal the errors this library builds itself. The last part follows a
 * value or a failure through QEL_TRY_ASSIGN. The expected strings are exact, so changing a prefix
 * in the error type means changing them here too.
 */
#include "qel/distribution/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::distribution {
namespace {

using base::JsonError;

TEST(DistributionError, DisplayTextsCarryEachVariantsPrefix) {
  struct Case {
    DistributionError error;
    const char* display;
  } cases[] = {
      {invalid("bad id"), "invalid distribution metadata: bad id"},
      {DistributionError(JsonError{"expected value", JsonError::Position{1, 1}}),
       "distribution JSON: expected value at line 1 column 1"},
      {DistributionError(JsonError{"missing field `path`", std::nullopt}),
       "distribution JSON: missing field `path`"},
      {DistributionError::io(std::make_error_code(std::errc::no_such_file_or_directory), "gone"),
       "distribution I/O: gone"},
      {DistributionError::trust("root expired"), "TUF verification failed: root expired"},
      {DistributionError::zip("truncated"), "ZIP archive: truncated"},
      {DistributionError::integrity("size"), "target integrity check failed: size"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// Invalid and trust errors carry text but report no source. JSON and ZIP errors give the cause
// without the prefix: zip("bad") has the source "bad", while its display text would start with
// "ZIP archive: ".
TEST(DistributionError, SourceIsTheWrappedCauseOnly) {
  EXPECT_FALSE(invalid("x").source());
  EXPECT_FALSE(DistributionError::trust("x").source());
  EXPECT_EQ(DistributionError(JsonError{"trailing characters", JsonError::Position{2, 3}}).source(),
            "trailing characters at line 2 column 3");
  EXPECT_EQ(DistributionError::zip("bad").source(), "bad");
}

// Quotes inside the message are escaped, so a "b" prints with a backslash before each inner quote.
TEST(DistributionError, DebugFormNamesTheVariant) {
  EXPECT_EQ(invalid("a \"b\"").debug(), R"(Invalid("a \"b\""))");
  EXPECT_EQ(DistributionError::integrity("x").debug(), R"(Integrity("x"))");
}

// A lock held elsewhere reads as a refusal of metadata and keeps the lock's error, so
// that contention is told from bad metadata by the value, never by its text.
TEST(DistributionError, InUseReadsAsARefusalAndKeepsTheLocksError) {
  // The system code is what a caller can test for contention, so it has to survive the wrapping;
  // the text is for people.
  const base::IoError held(std::make_error_code(std::errc::operation_would_block),
                           "Resource temporarily unavailable");
  const auto in_use =
      DistributionError::in_use("state is in use: Resource temporarily unavailable", held);
  EXPECT_EQ(in_use.kind(), DistributionError::Kind::InUse);
  EXPECT_EQ(in_use.display(),
            "invalid distribution metadata: state is in use: Resource temporarily unavailable");
  EXPECT_EQ(in_use.message(), "state is in use: Resource temporarily unavailable");
  EXPECT_FALSE(in_use.source());
  EXPECT_EQ(in_use.io_code(), std::errc::operation_would_block);
  // The text is the same as that of an Invalid error, yet the two are unequal, because the kind
  // takes part in the comparison.
  EXPECT_NE(in_use, invalid("state is in use: Resource temporarily unavailable"));
  // An error made without a system code gives the default error_code, which converts to false.
  EXPECT_EQ(invalid("x").io_code(), std::error_code());
}

// The foundation's failures show as this library's: its I/O error as `Io` with the
// code kept, its reader's error as `Json` with the position, its refusal as `Invalid`.
TEST(DistributionError, TheFoundationsFailuresShowWithTheLibrarysTexts) {
  const auto gone = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    // Declared as base::Error so that the rows holding an IoError and a JsonError also go through
    // its converting constructors.
    base::Error from;
    DistributionError::Kind kind;
    const char* display;
    // A refusal becomes Invalid, which has no source, so its row expects nullopt.
    std::optional<std::string> source;
    const char* debug;
  } cases[] = {
      {base::IoError(gone, "cannot read x: gone"), DistributionError::Kind::Io, "distribution I/O: cannot read x: gone",
       "cannot read x: gone", R"(Io("cannot read x: gone"))"},
      {JsonError{"expected value", JsonError::Position{1, 1}}, DistributionError::Kind::Json,
       "distribution JSON: expected value at line 1 column 1", "expected value at line 1 column 1",
       R"(Json("expected value at line 1 column 1"))"},
      {base::Error::refused("metadata size limit exceeded"), DistributionError::Kind::Invalid,
       "invalid distribution metadata: metadata size limit exceeded", std::nullopt,
       R"(Invalid("metadata size limit exceeded"))"},
  };
  for (const auto& c : cases) {
    // Copy-initialization compiles only while the conversion from base::Error is implicit. Making
    // that constructor explicit would break this line.
    const DistributionError error = c.from;
    SCOPED_TRACE(c.display);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.source(), c.source);
    EXPECT_EQ(error.debug(), c.debug);
    // The message and the system code pass through the conversion unchanged; the prefix belongs to
    // the display text alone.
    EXPECT_EQ(error.message(), c.from.message());
    EXPECT_EQ(error.io_code(), c.from.io_code());
  }
  // A converted error must equal one built directly, so callers need not know which library the
  // failure began in.
  EXPECT_EQ(DistributionError(base::IoError(gone, "gone")), DistributionError::io(gone, "gone"));
  EXPECT_EQ(DistributionError(base::Error::refused("x")), invalid("x"));
  EXPECT_EQ(*DistributionError(base::Error(JsonError{"m", std::nullopt})).json_error(),
            (JsonError{"m", std::nullopt}));
}

// A failure of the foundation returned from a function of this library converts.
Status flushed(bool fails) {
  // Both arms of the conditional are base::Status while the function returns this library's
  // Status, so the early return inside QEL_TRY has to convert the error.
  QEL_TRY(fails ? base::Status(std::unexpected(base::IoError(std::make_error_code(std::errc::io_error), "flush")))
                : base::Status());
  return {};
}

TEST(Result, TryReturnsAFoundationFailureAsTheLibrarysError) {
  EXPECT_TRUE(flushed(false));
  EXPECT_EQ(flushed(true), Status(std::unexpected(DistributionError::io(std::make_error_code(std::errc::io_error), "flush"))));
}

// A value moved out of a result (so move-only values work) into a new or an existing
// variable, or the failure returned from the caller as it was.
Result<std::size_t> nonempty_length(const std::string& text) {
  // Fails for an empty string so that length_of has a second place where it can stop.
  if (text.empty()) return std::unexpected(invalid("empty"));
  return text.size();
}

// Takes the result by value because unique_ptr cannot be copied. The first macro declares a new
// variable, the second assigns to an existing one, and calls rises only when both steps have
// succeeded.
Result<std::size_t> length_of(Result<std::unique_ptr<std::string>> text, std::size_t& calls) {
  QEL_TRY_ASSIGN(auto owned, std::move(text));
  std::size_t length = 0;
  QEL_TRY_ASSIGN(length, nonempty_length(*owned));
  ++calls;
  return length;
}

TEST(Result, TryAssignTakesTheValueOrReturnsTheFailure) {
  std::size_t calls = 0;
  EXPECT_EQ(length_of(std::make_unique<std::string>("four"), calls), 4u);
  EXPECT_EQ(length_of(std::unexpected(invalid("no text")), calls),
            Result<std::size_t>(std::unexpected(invalid("no text"))));
  // The pointer is valid and its string is empty, so the first step succeeds and the failure comes
  // from nonempty_length.
  EXPECT_EQ(length_of(std::make_unique<std::string>(""), calls),
            Result<std::size_t>(std::unexpected(invalid("empty"))));
  // Of the three calls only the one with "four" reached the increment, which proves that both
  // failures returned early.
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace qel::distribution
