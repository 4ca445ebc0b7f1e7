// DistributionError: the one error value of the distribution library.
//
// Every document rule and check fails with `Invalid`, the strict JSON reader with
// `Json`; the repository, archive, download and package-store code uses `Io`,
// `Trust`, `Zip` and `Integrity`. A failure of the foundation (qel/base/error.hpp)
// converts to it: its I/O error is `Io`, its reader's and record building's error
// `Json`, its refusal of what it finds `Invalid` with the refusal's message. The
// display text is what a user reads; `source` answers the wrapped cause, where there
// is one. Values are plain and copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/base/error.hpp"
#include "qel/base/result.hpp"

namespace qel::distribution {

using base::JsonError;

class DistributionError {
 public:
  enum class Kind : std::uint8_t { Invalid, Json, Io, Trust, Zip, Integrity };
  // What a `Trust` failure came from: two failures of one text from different
  // causes are different errors.
  enum class TrustReason : std::uint8_t {
    Verification,   // the update-framework client refused what it read
    UnknownTarget,  // the name is not among the signed targets
    NotFound,       // the repository has no such file
    Transport,      // a file could not be fetched (connection, TLS, HTTP status, timeout)
    Url,            // a repository URL could not be formed
  };

  // A failure of the foundation, which shows with this library's texts.
  DistributionError(const base::Error& error);
  DistributionError(const base::IoError& error);
  DistributionError(base::JsonError error);

  static DistributionError invalid(std::string message);
  // An `Invalid` refusal because a lock is held elsewhere: it reads like any other, and
  // keeps the lock's error as `io_code()`, so that callers tell contention from bad
  // metadata without reading the text.
  static DistributionError in_use(std::string message, std::error_code lock_error);
  // `text` is the operating system's error text; `code` is kept as the cause.
  static DistributionError io(std::error_code code, std::string text);
  static DistributionError io(std::error_code code);
  static DistributionError trust(std::string message,
                                 TrustReason reason = TrustReason::Verification);
  // `text` is the archive reader's own error text.
  static DistributionError zip(std::string text);
  static DistributionError integrity(std::string message);

  Kind kind() const { return kind_; }
  // The payload text: the message for Invalid, Trust and Integrity, the reader's
  // message for Json (without position), the system's or archive's text for Io and Zip.
  const std::string& message() const { return message_; }
  const std::optional<JsonError>& json_error() const { return json_; }
  // The operating system's error of `Io`, and the lock's of an `in_use` refusal.
  std::error_code io_code() const { return io_; }

  // The display text, such as "invalid distribution metadata: {message}".
  std::string display() const;
  // The wrapped cause's text (the JSON, I/O or archive error), or nothing.
  std::optional<std::string> source() const;
  // The variant name followed by its payload in parentheses.
  std::string debug() const;

  bool operator==(const DistributionError&) const = default;

 private:
  DistributionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit DistributionError(const base::Refusal& refusal);

  Kind kind_;
  std::string message_;
  std::optional<JsonError> json_;
  std::error_code io_;
  TrustReason trust_reason_ = TrustReason::Verification;
};

// Builds `DistributionError::Invalid` holding a copy of `message`.
DistributionError invalid(std::string_view message);
// `invalid(message)` as the failure of a `Result`.
std::unexpected<DistributionError> refuse(std::string_view message);

template <class T>
using Result = std::expected<T, DistributionError>;
using Status = std::expected<void, DistributionError>;

}  // namespace qel::distribution
