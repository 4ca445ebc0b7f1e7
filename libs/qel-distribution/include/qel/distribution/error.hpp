// DistributionError: the one error value of the distribution library.
//
// Every document rule and check fails with `Invalid`, the strict JSON reader with
// `Json`; the repository, archive, download and package-store code uses `Io`,
// `Trust`, `Zip` and `Integrity`, and `InUse` for a lock held elsewhere. A failure of
// the foundation (qel/base/error.hpp) converts to it, each of its values as itself:
// its I/O error is `Io`, its reader's and record building's error `Json`, its refusal
// of what it finds `Invalid` with the refusal's message.
//
// It holds one value out of its list (qel/base/module_error.hpp): the display text is
// what a user reads, `source` answers the wrapped cause (the JSON, I/O or archive
// error), where there is one, and the debug form is the variant name followed by its
// payload in parentheses. Values are plain and copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "qel/base/debug_text.hpp"
#include "qel/base/error.hpp"
#include "qel/base/module_error.hpp"
#include "qel/base/result.hpp"

namespace qel::distribution {

// A failure with a message of its own: `prefix` followed by the message; no cause;
// its debug form is `name` followed by the message, quoted.
template <base::Label name, base::Label prefix>
struct Failure {
  std::string message;
  std::string display() const { return std::string(prefix.view()) + message; }
  std::string debug() const {
    return std::string(name.view()) + "(" + base::detail::debug_quoted(message) + ")";
  }
  bool operator==(const Failure&) const = default;
};

// A failure of a document rule or check, or the foundation's refusal of what it
// found: "invalid distribution metadata: {}".
struct InvalidMetadata : Failure<"Invalid", "invalid distribution metadata: "> {
  using wrapped_error = base::Refusal;
  explicit InvalidMetadata(std::string text) : Failure{std::move(text)} {}
  explicit InvalidMetadata(base::Refusal refusal) : Failure{std::move(refusal.message)} {}
};

// A refusal because a lock is held elsewhere: it reads like any other refusal of
// metadata, and keeps the lock's error, so that a caller tells contention from bad
// metadata without reading the text.
struct InUse {
  std::string message;
  base::IoError lock_error;
  std::string display() const { return "invalid distribution metadata: " + message; }
  std::string debug() const;
  bool operator==(const InUse&) const = default;
};

// An archive that could not be read: the archive reader's own text, which is also
// the cause.
struct ZipFailure {
  std::string text;
  std::string display() const { return "ZIP archive: " + text; }
  std::optional<std::string> source() const { return text; }
  std::string debug() const;
  bool operator==(const ZipFailure&) const = default;
};

// A failure of the update framework's verification: "TUF verification failed: {}".
// Where the operating system failed under it (a verified copy that could not be
// stored, a full disk), that failure is kept as itself and is the cause.
struct TrustFailure : Failure<"Trust", "TUF verification failed: "> {
  std::optional<base::IoError> cause;
  std::optional<std::string> source() const {
    if (cause) return cause->display();
    return std::nullopt;
  }
  bool operator==(const TrustFailure&) const = default;
};
using IntegrityFailure = Failure<"Integrity", "target integrity check failed: ">;
using JsonFailure = base::Wrapped<"Json", "distribution JSON: ", base::JsonError>;
using IoFailure = base::Wrapped<"Io", "distribution I/O: ", base::IoError>;

enum class DistributionErrorKind : std::uint8_t { Invalid, Json, Io, Trust, Zip, Integrity, InUse };

class DistributionError
    : public base::ModuleError<base::Of<DistributionErrorKind::Invalid, InvalidMetadata>,
                               base::Of<DistributionErrorKind::Json, JsonFailure>,
                               base::Of<DistributionErrorKind::Io, IoFailure>,
                               base::Of<DistributionErrorKind::Trust, TrustFailure>,
                               base::Of<DistributionErrorKind::Zip, ZipFailure>,
                               base::Of<DistributionErrorKind::Integrity, IntegrityFailure>,
                               base::Of<DistributionErrorKind::InUse, InUse>> {
 public:
  using Kind = DistributionErrorKind;

  using ModuleError::ModuleError;

  static DistributionError invalid(std::string message) {
    return InvalidMetadata(std::move(message));
  }
  // A lock held elsewhere; `lock_error` is the lock's own failure.
  static DistributionError in_use(std::string message, base::IoError lock_error) {
    return InUse{std::move(message), std::move(lock_error)};
  }
  // `text` is the operating system's error text; `code` is kept as the cause.
  static DistributionError io(std::error_code code, std::string text) {
    return base::IoError(code, std::move(text));
  }
  static DistributionError io(std::error_code code) { return base::IoError(code); }
  static DistributionError trust(std::string message, std::optional<base::IoError> cause = std::nullopt) {
    return TrustFailure{{std::move(message)}, std::move(cause)};
  }
  // `text` is the archive reader's own error text.
  static DistributionError zip(std::string text) { return ZipFailure{std::move(text)}; }
  static DistributionError integrity(std::string message) {
    return IntegrityFailure{std::move(message)};
  }

  // The payload text: the message for Invalid, InUse, Trust and Integrity, the
  // reader's message for Json (without position), the system's or archive's text for
  // Io and Zip.
  const std::string& message() const;
  const base::JsonError* json_error() const;
  const base::IoError* io_error() const;
  // The operating system's error of `Io`, and the lock's of `InUse`.
  std::error_code io_code() const;
};

// Builds `DistributionError::Invalid` holding a copy of `message`.
DistributionError invalid(std::string_view message);
// `invalid(message)` as the failure of a `Result`.
std::unexpected<DistributionError> refuse(std::string_view message);

template <class T>
using Result = std::expected<T, DistributionError>;
using Status = std::expected<void, DistributionError>;

}  // namespace qel::distribution
