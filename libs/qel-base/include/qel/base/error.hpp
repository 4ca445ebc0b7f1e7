// DistributionError: the one error value of the distribution library.
//
// Every document rule and check fails with `Invalid`, the strict JSON reader with
// `Json`; the repository, archive, download and package-store code uses `Io`,
// `Trust`, `Zip` and `Integrity`. The display text is what a user reads; `source`
// answers the wrapped cause, where there is one. Values are plain and copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::distribution {

// A failure of the JSON reader or of record building. Reader failures carry the
// position where the reader stopped; record-building failures carry none.
struct JsonError {
  struct Position {
    std::uint64_t line = 1;    // counted from 1
    std::uint64_t column = 0;  // bytes within the line
    bool operator==(const Position&) const = default;
  };
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line L column C" when there is a position.
  std::string display() const;
  bool operator==(const JsonError&) const = default;
};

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

  static DistributionError invalid(std::string message);
  // An `Invalid` refusal because a lock is held elsewhere: it reads like any other, and
  // keeps the lock's error as `io_code()`, so that callers tell contention from bad
  // metadata without reading the text.
  static DistributionError in_use(std::string message, std::error_code lock_error);
  static DistributionError json(JsonError error);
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

}  // namespace qel::distribution

namespace qel::base {

using distribution::DistributionError;
using distribution::invalid;
using distribution::JsonError;

}  // namespace qel::base
