/*
 * Folds the failures of the lower layers into one ErrorCode and gives each code two fixed texts, a
 * short name and a sentence of advice. The overloads of classify_error feed each other: a
 * base::Error is unpacked into its I/O or JSON part, an I/O error goes on to its std::error_code,
 * and a distribution error of an I/O kind takes the same path, so one errno ends as the same code
 * whichever of them carried it. The texts sit in a constant table indexed by the value of the
 * code.
 */
#include "qel/core/base/error_code.hpp"

#include <array>
#include <cerrno>

#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"
#include "qel/storage/error.hpp"

namespace qel::core::errors {

namespace {

struct CodeText {
  std::string_view wire;
  std::string_view guidance;
};

// Indexed by the numeric value of ErrorCode, so the rows must stand in the order of the
// enumerators; a code added or moved there needs its row added or moved here, or other codes get
// the wrong texts.
constexpr std::array<CodeText, 13> texts{{
    {"invalid_input", "Review the input and operation requirements."},
    {"not_found", "Check that the selected item still exists."},
    {"permission_denied", "Check access permissions for the selected operation."},
    {"busy", "Finish competing operations and retry."},
    {"cancelled", "The operation was interrupted; review its state before retrying."},
    {"io", "Check local storage, access and available space."},
    {"storage", "Check the Launcher database and local storage."},
    {"metadata", "Review the release or persisted metadata."},
    {"trust", "Verify the publisher trust configuration and current signed metadata. Do not bypass verification."},
    {"integrity", "Verify the selected files or obtain a clean authenticated copy."},
    {"recovery_required", "Use the installation recovery workflow before retrying."},
    {"blocked", "Resolve the reported operation constraint before retrying."},
    {"internal", "Review local diagnostics and report the failure if it persists."},
}};

}  // namespace

std::string_view wire_name(ErrorCode code) { return texts[static_cast<std::size_t>(code)].wire; }
std::string_view guidance(ErrorCode code) { return texts[static_cast<std::size_t>(code)].guidance; }

ErrorCode classify_error(const std::error_code& io) {
  // Only codes of the operating system carry an errno; anything else is plain I/O.
  if (io.category() != std::system_category() && io.category() != std::generic_category()) return ErrorCode::Io;
  // Asked before the switch, so a code that counts as held elsewhere becomes Busy even where the
  // switch would map its errno to something else.
  if (base::fs::held_elsewhere(io)) return ErrorCode::Busy;
  switch (io.value()) {
    case ENOENT: return ErrorCode::NotFound;
    case EACCES:
    case EPERM: return ErrorCode::PermissionDenied;
    // A name that is already taken is put down to the request, not to the storage.
    case EEXIST: return ErrorCode::InvalidInput;
    case EINVAL: return ErrorCode::InvalidInput;
    case EINTR:
    case ECANCELED: return ErrorCode::Cancelled;
    default: return ErrorCode::Io;
  }
}

ErrorCode classify_error(const base::IoError& io) {
  return classify_error(io.code());
}

ErrorCode classify_error(const base::JsonError&) {
  return ErrorCode::Metadata;
}

ErrorCode classify_error(const base::Error& error) {
  switch (error.kind()) {
    case base::ErrorKind::Io:
      // The kind tells which payload is present, so io_error() is dereferenced here without a test
      // of its own.
      return classify_error(*error.io_error());
    case base::ErrorKind::Json:
      return classify_error(*error.get<base::JsonError>());
    case base::ErrorKind::Refused:
      return ErrorCode::InvalidInput;
  }
  // No default in the switch, so a compiler can warn about a kind without a case; a value that no
  // case names ends here.
  return ErrorCode::Internal;
}

ErrorCode classify_error(const distribution::DistributionError& error) {
  using Kind = distribution::DistributionError::Kind;
  switch (error.kind()) {
    case Kind::Invalid:
    case Kind::Json: return ErrorCode::Metadata;
    // A lock held elsewhere is contention, told by the lock's own error.
    case Kind::Io:
    case Kind::InUse:
      return classify_error(*error.io_error());
    case Kind::Trust: return ErrorCode::Trust;
    case Kind::Zip:
    case Kind::Integrity: return ErrorCode::Integrity;
  }
  return ErrorCode::Internal;
}

// The error is not looked into: every storage failure gives the same code.
ErrorCode classify_error(const storage::StorageError&) { return ErrorCode::Storage; }

}  // namespace qel::core::errors
