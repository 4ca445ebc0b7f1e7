/*
 * Pins the texts of DistributionError: the display form with its prefix per variant, the source
 * text of a wrapped cause, and the debug form.
 */
#include "qel/distribution/base/error.hpp"

#include <gtest/gtest.h>

namespace qel::distribution {
namespace {

// The two JSON cases differ in whether a position is given; without one the "at line" part
// disappears. The I/O case shows the text passed in, not the message of the error code.
TEST(DistributionError, DisplayTextsCarryEachVariantsPrefix) {
  struct Case {
    DistributionError error;
    const char* display;
  } cases[] = {
      {invalid("bad id"), "invalid distribution metadata: bad id"},
      {DistributionError::json({"expected value", JsonError::Position{1, 1}}),
       "distribution JSON: expected value at line 1 column 1"},
      {DistributionError::json({"missing field `path`", std::nullopt}),
       "distribution JSON: missing field `path`"},
      {DistributionError::io(std::make_error_code(std::errc::no_such_file_or_directory), "gone"),
       "distribution I/O: gone"},
      {DistributionError::trust("root expired"), "TUF verification failed: root expired"},
      {DistributionError::zip("truncated"), "ZIP archive: truncated"},
      {DistributionError::integrity("size"), "target integrity check failed: size"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(DistributionError, SourceIsTheWrappedCauseOnly) {
  // Errors made from a plain message have no cause to report, while JSON and ZIP errors return the
  // inner text without the display prefix.
  EXPECT_FALSE(invalid("x").source());
  EXPECT_FALSE(DistributionError::trust("x").source());
  EXPECT_EQ(DistributionError::json({"trailing characters", JsonError::Position{2, 3}}).source(),
            "trailing characters at line 2 column 3");
  EXPECT_EQ(DistributionError::zip("bad").source(), "bad");
}

TEST(DistributionError, DebugFormNamesTheVariant) {
  // Quotes inside the message must come out escaped.
  EXPECT_EQ(invalid("a \"b\"").debug(), R"(Invalid("a \"b\""))");
  EXPECT_EQ(DistributionError::integrity("x").debug(), R"(Integrity("x"))");
}

}  // namespace
}  // namespace qel::distribution
