/*
 * Checks that errors from several layers end up as the right error code, guidance sentence and
 * JSON report. A table of ready-made errors goes through ErrorReport::from_error, and each result
 * is compared with JSON built from literals, so a changed wording or mapping shows up as a text
 * difference. Further tests provoke real failures, such as a missing trust root or a lock held by
 * a child process, and classify what comes back. The rest pins the numeric order of the codes,
 * their wire names and both JSON layouts. The tests share constant texts but no mutable state.
 */
#include "qel/core/app/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>

#include "qel/core/app/removal.hpp"
#include "qel/core/app/support.hpp"
#include "qel/core/base/paths.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "support.hpp"

namespace qel::core::errors {
namespace {

namespace fs = std::filesystem;
using distribution::DistributionError;
using download_jobs::DownloadJobError;
using storage::DatabaseError;
using storage::MigrationError;
using storage::StorageError;
using distribution::testing::os_error;

// One row of the classification table. The rows hold errors of unrelated types, while from_error
// picks its rule from the static type, so the call is wrapped in a std::function that gives every
// row the same shape.
struct Case {
  std::string name;
  std::function<ErrorReport()> report;
  std::string json;  // the compact ErrorReport
};

// Joins the parts without any JSON escaping, so neither argument may contain a quote, a backslash
// or a control character. The key order matters because results are compared as text:
// report_json("busy", "x") gives {"code":"busy","guidance":"x"}.
std::string report_json(std::string_view code, std::string_view guidance) {
  return R"({"code":")" + std::string(code) + R"(","guidance":")" + std::string(guidance) + R"("})";
}

// The expected reports are spelled out rather than built with guidance(), so that a change of
// wording there fails here. Eleven of the thirteen codes have a constant; recovery_required and
// blocked have none because no row of the table below leads to them.
const std::string invalid_input = report_json("invalid_input", "Review the input and operation requirements.");
const std::string not_found = report_json("not_found", "Check that the selected item still exists.");
const std::string permission_denied =
    report_json("permission_denied", "Check access permissions for the selected operation.");
const std::string busy = report_json("busy", "Finish competing operations and retry.");
const std::string cancelled =
    report_json("cancelled", "The operation was interrupted; review its state before retrying.");
const std::string io = report_json("io", "Check local storage, access and available space.");
const std::string storage_code = report_json("storage", "Check the Launcher database and local storage.");
const std::string metadata = report_json("metadata", "Review the release or persisted metadata.");
const std::string trust = report_json(
    "trust", "Verify the publisher trust configuration and current signed metadata. Do not bypass verification.");
const std::string integrity =
    report_json("integrity", "Verify the selected files or obtain a clean authenticated copy.");
const std::string internal =
    report_json("internal", "Review local diagnostics and report the failure if it persists.");

// Takes the error by value and moves it into the closure, so each row owns its error until the
// loop runs, long after the temporary argument is gone. The lambda is not mutable, so from_error
// sees a const error. std::function needs a copyable callable, so E must be copyable too.
template <class E>
std::function<ErrorReport()> of(E error) {
  return [error = std::move(error)] { return ErrorReport::from_error(error); };
}

// An error type that belongs to this test alone. The specialization that follows has to stand in
// the named namespace, which encloses the template, so the unnamed one is closed and reopened
// around it. It must also come before the table, since a template has to be specialized before the
// first use that would instantiate it.
struct ShellFailure {
  std::string text;
};

}  // namespace

// A failure of the shell's own facilities, which the classification does not know.
template <>
inline constexpr bool internal_failure<ShellFailure> = true;

namespace {

// Wrapping must not change the outcome: EWOULDBLOCK gives busy as a bare I/O error, inside a
// distribution or application error, and two levels deep inside a download-job error. The module
// can matter, though: a foundation refusal is invalid_input in removal, support and project errors
// but metadata in a distribution error.
TEST(ErrorClassification, EveryChainEndsInItsCodeAndGuidance) {
  // Used bare, in an AppError and in a DownloadJobError. All three must give storage and not
  // not_found, although the error is about a missing row.
  const auto row_not_found = StorageError(DatabaseError::row_not_found());
  // The category of an error code counts as well as its number: a std::errc value for a missing
  // file gives not_found, while a std::future_errc value falls back to io. Text is not searched
  // for meaning, so the plain string "no rows returned" is internal even though it reads like a
  // database failure.
  const std::vector<Case> cases = {
      // I/O errors by errno.
      {"not found", of(base::IoError(os_error(ENOENT))), not_found},
      {"permission denied", of(base::IoError(os_error(EACCES))), permission_denied},
      {"operation not permitted", of(base::IoError(os_error(EPERM))), permission_denied},
      {"already exists", of(base::IoError(os_error(EEXIST))), invalid_input},
      {"lock held elsewhere", of(base::IoError(os_error(EWOULDBLOCK))), busy},
      {"invalid input", of(base::IoError(os_error(EINVAL))), invalid_input},
      {"interrupted", of(base::IoError(os_error(EINTR))), cancelled},
      {"cancelled", of(base::IoError(os_error(ECANCELED))), cancelled},
      {"timed out", of(base::IoError(os_error(ETIMEDOUT))), io},
      {"other", of(base::IoError(os_error(EIO))), io},
      {"no space", of(base::IoError(os_error(ENOSPC))), io},
      {"not a system code",
       of(base::IoError(std::make_error_code(std::future_errc::broken_promise))), io},
      {"generic category",
       of(base::IoError(std::make_error_code(std::errc::no_such_file_or_directory))), not_found},
      // Distribution errors.
      {"invalid metadata", of(DistributionError::invalid("bad")), metadata},
      {"distribution JSON", of(DistributionError(base::JsonError{"expected value", std::nullopt})),
       metadata},
      {"distribution I/O not found", of(DistributionError::io(os_error(ENOENT), "No such file")),
       not_found},
      {"distribution I/O busy", of(DistributionError::io(os_error(EWOULDBLOCK), "in use")), busy},
      {"lock refusal",
       of(DistributionError::in_use("state is in use", base::IoError(os_error(EWOULDBLOCK)))),
       busy},
      {"distribution I/O other", of(DistributionError::io(os_error(EIO), "Input/output error")),
       io},
      {"trust", of(DistributionError::trust("signature")), trust},
      {"zip", of(DistributionError::zip("bad archive")), integrity},
      {"integrity", of(DistributionError::integrity("digest")), integrity},
      // Storage errors: every variant, also a missing row.
      {"missing row", of(row_not_found), storage_code},
      {"sqlite", of(StorageError(DatabaseError::sqlite(2067, "UNIQUE"))), storage_code},
      {"migration", of(StorageError(MigrationError::modified(3))), storage_code},
      {"theme", of(StorageError::invalid_theme("purple")), storage_code},
      // The JSON reader and writer.
      {"json", of(base::JsonError{"trailing characters", std::nullopt}), metadata},
      // Application errors.
      {"no directories", of(AppError::no_directories()), not_found},
      {"app I/O", of(AppError(base::IoError(os_error(EACCES)))), permission_denied},
      {"app I/O busy", of(AppError(base::IoError(os_error(EWOULDBLOCK)))), busy},
      {"app storage", of(AppError(row_not_found)), storage_code},
      // Download-job errors look through their wrappers.
      {"job invalid", of(DownloadJobError::invalid("Job changed")), invalid_input},
      {"job I/O", of(DownloadJobError(base::IoError(os_error(ENOENT)))), not_found},
      {"job storage", of(DownloadJobError(row_not_found)), storage_code},
      {"job json", of(DownloadJobError(base::JsonError{"x", std::nullopt})), metadata},
      {"job trust", of(DownloadJobError(DistributionError::trust("root"))), trust},
      {"job lock", of(DownloadJobError(DistributionError::io(os_error(EWOULDBLOCK), "busy"))),
       busy},
      {"job invalid distribution", of(DownloadJobError(DistributionError::invalid("x"))), metadata},
      // A failure of the foundation arrives in a module's error as itself: an I/O error
      // keeps its code, a refusal stays a refusal, a JSON error is metadata.
      {"foundation I/O", of(removal::RemovalError(base::Error(base::IoError(os_error(EACCES))))),
       permission_denied},
      {"foundation refusal",
       of(removal::RemovalError(base::Error::refused("not a normal directory: /x"))),
       invalid_input},
      {"foundation refusal in support", of(support::SupportError(base::Error::refused("x"))),
       invalid_input},
      {"foundation JSON",
       of(engine::EngineError(base::Error(base::JsonError{"expected value", std::nullopt}))),
       metadata},
      {"foundation refusal in a project", of(project::ProjectError(base::Error::refused("x"))),
       invalid_input},
      {"foundation refusal in distribution", of(DistributionError(base::Error::refused("x"))),
       metadata},
      // Anything else.
      {"shell failure", of(ShellFailure{"closed channel"}), internal},
      {"plain text", of(std::string("no rows returned")), internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The report is made inside the trace scope, so a failed expectation below names the row it
    // belongs to.
    const ErrorReport report = c.report();
    EXPECT_EQ(base::record::compact(report), c.json);
    // Ties the guidance in the report to the lookup by code. A report whose text was chosen from
    // anything but the code would fail here.
    EXPECT_EQ(report.guidance, guidance(report.code));
  }
}

TEST(ErrorClassification, RealFailures) {
  distribution::testing::TempDir dir;
  // A trusted root that is not there: a document rule, so "metadata".
  auto opened = distribution::TrustedProvider::open(dir / "repo", dir / "missing-root.json", dir / "trust");
  // This has to be an ASSERT, because reading error() from an expected that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(opened);
  EXPECT_EQ(classify_error(opened.error()), ErrorCode::Metadata) << opened.error().display();

  // A file where the logs directory belongs.
  auto paths = AppPaths{dir / "data", dir / "config", dir / "cache", dir / "data" / "logs", dir / "data" / "db"};
  // The file occupies the config path, so prepare() cannot have a directory there and has to fail.
  distribution::testing::write_file(dir / "config", "x");
  auto prepared = paths.prepare();
  ASSERT_FALSE(prepared);
  // Compares the code of the whole error with the code of the I/O error inside it, so the test
  // does not depend on which errno the platform reports. The failure must therefore carry an I/O
  // error, which is dereferenced here.
  EXPECT_EQ(ErrorReport::from_error(prepared.error()).code, classify_error(*prepared.error().io_error()));
  EXPECT_NE(classify_error(prepared.error()), ErrorCode::Internal);
}

TEST(ErrorReport, CodesInOrderAndBothJsonForms) {
  // The position in this list is the numeric value of the code: "busy" stands at index 3, so the
  // code with value 3 must have that name. Inserting or reordering enumerators shifts the values
  // and breaks the match.
  const std::vector<std::string_view> wire = {"invalid_input", "not_found", "permission_denied", "busy", "cancelled",
                                              "io", "storage", "metadata", "trust", "integrity",
                                              "recovery_required", "blocked", "internal"};
  // The loop runs over the list and not over the enum, so a new code needs an entry here as well.
  for (std::size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(wire_name(static_cast<ErrorCode>(i)), wire[i]);
  // No row of the classification table produces this code or the next one, so their texts are
  // checked directly.
  EXPECT_EQ(guidance(ErrorCode::RecoveryRequired), "Use the installation recovery workflow before retrying.");
  EXPECT_EQ(guidance(ErrorCode::Blocked), "Resolve the reported operation constraint before retrying.");

  const ErrorReport report = ErrorReport::from_error(DistributionError::trust("x"));
  // Both forms put the code before the guidance. The compact form has no spaces between tokens;
  // the pretty form indents by two spaces and ends at the closing brace without a newline.
  EXPECT_EQ(base::record::compact(report),
            R"({"code":"trust","guidance":"Verify the publisher trust configuration and current signed metadata. Do not bypass verification."})");
  EXPECT_EQ(base::record::pretty(report),
            "{\n  \"code\": \"trust\",\n  \"guidance\": \"Verify the publisher trust configuration and current signed "
            "metadata. Do not bypass verification.\"\n}");
}

// The guidance table: the thirteen codes in their order, each with its wire name and
// the one guidance text chosen by the code alone, in both report forms.
TEST(ErrorReport, EveryCodeCarriesItsWireNameAndGuidance) {
  // The views point at string literals, which live as long as the program, so a row can be copied
  // freely.
  struct Row {
    ErrorCode code;
    std::string_view wire;
    std::string_view guidance;
  };
  const std::vector<Row> table = {
      {ErrorCode::InvalidInput, "invalid_input", "Review the input and operation requirements."},
      {ErrorCode::NotFound, "not_found", "Check that the selected item still exists."},
      {ErrorCode::PermissionDenied, "permission_denied", "Check access permissions for the selected operation."},
      {ErrorCode::Busy, "busy", "Finish competing operations and retry."},
      {ErrorCode::Cancelled, "cancelled", "The operation was interrupted; review its state before retrying."},
      {ErrorCode::Io, "io", "Check local storage, access and available space."},
      {ErrorCode::Storage, "storage", "Check the Launcher database and local storage."},
      {ErrorCode::Metadata, "metadata", "Review the release or persisted metadata."},
      {ErrorCode::Trust, "trust",
       "Verify the publisher trust configuration and current signed metadata. Do not bypass verification."},
      {ErrorCode::Integrity, "integrity", "Verify the selected files or obtain a clean authenticated copy."},
      {ErrorCode::RecoveryRequired, "recovery_required", "Use the installation recovery workflow before retrying."},
      {ErrorCode::Blocked, "blocked", "Resolve the reported operation constraint before retrying."},
      {ErrorCode::Internal, "internal", "Review local diagnostics and report the failure if it persists."},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(std::string(row.wire));
    // The row index doubles as the expected value, so the table must stay in enum order: Blocked
    // is the twelfth row and must equal 11.
    EXPECT_EQ(static_cast<std::size_t>(row.code), i);
    EXPECT_EQ(wire_name(row.code), row.wire);
    EXPECT_EQ(guidance(row.code), row.guidance);
    // Built from the code directly rather than through from_error, so that codes without a sample
    // error are serialized too.
    const ErrorReport report{row.code, guidance(row.code)};
    EXPECT_EQ(base::record::compact(report), report_json(row.wire, row.guidance));
    EXPECT_EQ(base::record::pretty(report),
              "{\n  \"code\": \"" + std::string(row.wire) + "\",\n  \"guidance\": \"" + std::string(row.guidance) +
                  "\"\n}");
  }
}

}  // namespace
}  // namespace qel::core::errors

#include "qel/core/base/locks.hpp"

namespace qel::core::errors {
namespace {

// The steps depend on their order: create the lock file, let a child take the lock, wait for its
// word, try the lock here, release the child, and only then judge the result. The child is a shell
// script that needs the flock command.
TEST(ErrorClassification, ATransactionLockHeldByAnotherProcessIsBusy) {
  distribution::testing::TempDir data;
  // The returned lock is a temporary that ends with this statement, so the child can take the lock
  // afterwards.
  ASSERT_TRUE(install::transaction_file_lock(data.path()));  // the file exists now
  const fs::path file = data / "installation-transactions.lock";
  // A child that holds the lock until the test is done with it (or a minute has
  // passed), and says so on its output first.
  const fs::path release = data / "release";
  // Descriptor 9 stays open in the shell, so the lock lasts until the shell exits. If opening or
  // locking fails, the && chain stops before "held" is printed. The loop polls at most 1200 times
  // at 0.05 s, which makes the minute. The paths are in single quotes and so must not contain one.
  const std::string script = "exec 9<>'" + file.string() + "' && flock -n 9 && echo held && { i=0; while [ ! -e '" +
                             release.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done; }";
  FILE* child = ::popen(script.c_str(), "r");  // run by /bin/sh -c
  ASSERT_NE(child, nullptr);
  char line[16] = {};
  // Blocks until the child has written its line, which proves that it holds the lock; without this
  // wait the attempt below could win the race. If the child fails first, the pipe closes and fgets
  // returns null.
  ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
  ASSERT_STREQ(line, "held\n");
  auto lock = install::transaction_file_lock(data.path());
  // The child is released and reaped before the result is asserted, so a failed assertion on the
  // lock cannot leave it polling.
  distribution::testing::write_file(release, "");
  ::pclose(child);
  ASSERT_FALSE(lock);
  EXPECT_EQ(base::record::compact(ErrorReport::from_error(lock.error())),
            R"({"code":"busy","guidance":"Finish competing operations and retry."})");
  // Guards the dereference in the next line, where the inner I/O error is wrapped in another error
  // type and must still be busy.
  ASSERT_TRUE(lock.error().io_error());
  EXPECT_EQ(classify_error(AppError(*lock.error().io_error())), ErrorCode::Busy);
}

}  // namespace
}  // namespace qel::core::errors
