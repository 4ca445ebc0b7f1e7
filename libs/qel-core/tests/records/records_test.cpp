/*
 * Checks how saved repositories and download intents are read from and written to JSON, and which
 * texts a download job error gives. Repository cases run through a shared table helper that reads
 * a text and compares either the rewritten compact JSON or the start of the error. The intent test
 * writes one value, then edits that text to get each variant it reads back. Both readers are held
 * to the same rule: unknown keys pass at the top level and are refused inside nested objects.
 */
#include <gtest/gtest.h>

#include "qel/core/records/download_jobs.hpp"
#include "qel/core/records/repository_preferences.hpp"

namespace qel::core {
namespace {

using namespace repository_preferences;
using download_jobs::DownloadRequest;
using download_jobs::Intent;

// Each case: a text and either the compact form it reads back as, or the start of
// the reader's message.
struct ReadCase {
  std::string text;
  std::string expected;  // compact JSON of the value read, or "!" + message prefix
};

// Takes the reader and writer as callables, so the table stays plain text. An ASSERT failure
// returns from this function, which skips the remaining cases; SCOPED_TRACE adds the failing input
// to the report.
template <class Read, class Write>
void check_cases(const std::vector<ReadCase>& cases, Read read, Write write) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = read(c.text);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(value) << write(*value);
      EXPECT_EQ(value.error().kind(), distribution::DistributionError::Kind::Json);
      // A bare "!" leaves an empty suffix after substr(1), so such a case accepts whatever message
      // follows "distribution JSON: ". The parser's own wording for malformed text is thereby left
      // open.
      EXPECT_TRUE(value.error().display().starts_with("distribution JSON: " + c.expected.substr(1)))
          << value.error().display();
    } else {
      ASSERT_TRUE(value) << value.error().display();
      EXPECT_EQ(write(*value), c.expected);
    }
  }
}

TEST(SavedRepository, ReadingRulesSkipOnlyTopLevelExtras) {
  const std::string https_saved =
      R"({"source":{"kind":"https","url":"https://h/r/"},"trusted_root":"/t.json","channel":"preview","root_identity":")" +
      std::string(64, 'a') + R"("})";
  // The second case gives the keys in reverse order with an extra "later"; the expected text has
  // the writer's fixed order and no "later", so extras are dropped rather than kept. The "{}"
  // after a complete object shows that trailing input is an error.
  check_cases(
      {
          {https_saved, https_saved},
          {R"({"later":{"deep":[1,2]},"root_identity":"x","channel":"stable","trusted_root":"/t","source":{"kind":"local","path":"/r"}})",
           R"({"source":{"kind":"local","path":"/r"},"trusted_root":"/t","channel":"stable","root_identity":"x"})"},
          {R"({"source":{"kind":"local","path":"/r"},"trusted_root":"/t","channel":"stable"})",
           "!missing field `root_identity`"},
          {R"({"source":{"kind":"local","path":"/r"},"trusted_root":"/t","channel":"stable","root_identity":5})",
           "!invalid type: integer `5`, expected a string"},
          {R"({"source":{"kind":"local","path":"/r","later":1},"trusted_root":"/t","channel":"stable","root_identity":"x"})",
           "!unknown field `later`"},
          {R"({"source":{"kind":"local","path":"/r"},"trusted_root":"/t","channel":"stable","root_identity":"x","root_identity":"y"})",
           "!duplicate field `root_identity`"},
          {R"({"source":{"kind":"local","path":"/r"},"trusted_root":"/t","channel":"weekly","root_identity":"x"})",
           "!unknown variant `weekly`"},
          {R"({"source":{"kind":"local","path":"/r"},"trusted_root":"/t","channel":"stable","root_identity":"x"}{})",
           "!"},
          {"[", "!"},
      },
      read_saved, [](const SavedRepository& s) { return to_json(s); });
}

// Serves both as the expected "request" part of a written intent and as the whole content of an
// incomplete one, so its key order must match the writer's.
const std::string request_text =
    R"({"repository":"https://h/r/","https":true,"trusted_root":"/t.json","channel":"candidate","release":"r1","components":["base","editor"]})";

TEST(DownloadIntent, RoundTripAndTopLevelExtrasOnly) {
  const std::string digest(64, 'b');
  // The request values must agree with request_text one by one, since the written text is compared
  // with it exactly.
  const Intent intent{DownloadRequest{"https://h/r/", true, "/t.json", distribution::model::Channel::Candidate, "r1",
                                      {"base", "editor"}},
                      std::string(64, 'c'),
                      {"releases/r1.json", 120, digest},
                      {{"archives/base.zip", 10, digest}, {"archives/editor.zip", 20, digest}}};
  const std::string text = download_jobs::to_json(intent);
  EXPECT_EQ(text, R"({"request":)" + request_text + R"(,"root_identity":")" + std::string(64, 'c') +
                      R"(","release_target":{"path":"releases/r1.json","size":120,"sha256":")" + digest +
                      R"("},"archives":[{"path":"archives/base.zip","size":10,"sha256":")" + digest +
                      R"("},{"path":"archives/editor.zip","size":20,"sha256":")" + digest + R"("}]})");
  auto back = download_jobs::read_intent(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, intent);

  std::string extended = text;
  // Position 1 is just after the opening brace, so the extra key lands at the top level. Writing
  // the result again must give the text without it.
  extended.insert(1, R"("queued_by":{"any":["thing"]},)");
  auto tolerant = download_jobs::read_intent(extended);
  ASSERT_TRUE(tolerant) << tolerant.error().display();
  EXPECT_EQ(download_jobs::to_json(*tolerant), text);

  std::string inner = text;
  inner.insert(inner.find(R"("https")"), R"("queued_by":1,)");
  auto refused = download_jobs::read_intent(inner);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("distribution JSON: unknown field `queued_by`"))
      << refused.error().display();

  std::string bad_target = text;
  // The pattern is 10 characters long and matches only the release target, because the archives
  // have sizes 10 and 20. A number given as a string must be refused.
  bad_target.replace(bad_target.find(R"("size":120)"), 10, R"("size":"120")");
  EXPECT_FALSE(download_jobs::read_intent(bad_target));
  EXPECT_FALSE(download_jobs::read_intent(R"({"request":)" + request_text + "}"));
  std::string twice = text;
  // The inserted key comes first, so the intent's own root_identity is the one reported as the
  // duplicate.
  twice.insert(1, R"("root_identity":"d",)");
  auto duplicate = download_jobs::read_intent(twice);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().display().starts_with("distribution JSON: duplicate field `root_identity`"));
}

TEST(DownloadJobError, WrappersShowTheInnerText) {
  using download_jobs::DownloadJobError;
  const auto storage_error = storage::StorageError(storage::DatabaseError::row_not_found());
  const auto distribution_error = distribution::DistributionError::trust("bad signature");
  // A wrapped error passes on both text and source unchanged, with no prefix added by the job
  // error.
  EXPECT_EQ(DownloadJobError(storage_error).display(), storage_error.display());
  EXPECT_EQ(DownloadJobError(storage_error).source(), storage_error.source());
  EXPECT_EQ(DownloadJobError(distribution_error).display(), "TUF verification failed: bad signature");
  EXPECT_EQ(
      DownloadJobError(base::IoError(std::make_error_code(std::errc::no_such_file_or_directory)))
          .display(),
      "No such file or directory");
  EXPECT_EQ(DownloadJobError(base::JsonError{"expected value", base::JsonError::Position{1, 3}})
                .display(),
            "expected value at line 1 column 3");
  EXPECT_EQ(DownloadJobError::invalid("Job changed").display(), "Job changed");
  EXPECT_EQ(DownloadJobError::invalid("Job changed").source(), std::nullopt);
  // The debug form names the variant and escapes the quotes, whereas display gives the bare
  // message.
  EXPECT_EQ(DownloadJobError::invalid("say \"no\"").debug(), R"(Invalid("say \"no\""))");
}

}  // namespace
}  // namespace qel::core
