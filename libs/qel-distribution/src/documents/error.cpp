#include "qel/distribution/error.hpp"

#include <utility>

#include "qel/base/debug_text.hpp"

namespace qel::distribution {

DistributionError::DistributionError(const base::Error& error)
    : DistributionError(error.visit([](const auto& cause) { return DistributionError(cause); })) {}

DistributionError::DistributionError(const base::IoError& error) : DistributionError(Kind::Io, error.display()) {
  io_ = error.code();
}

DistributionError::DistributionError(base::JsonError error) : DistributionError(Kind::Json, error.message) {
  json_ = std::move(error);
}

DistributionError::DistributionError(const base::Refusal& refusal) : DistributionError(Kind::Invalid, refusal.message) {}

DistributionError DistributionError::invalid(std::string message) {
  return {Kind::Invalid, std::move(message)};
}

DistributionError DistributionError::in_use(std::string message, std::error_code lock_error) {
  DistributionError e{Kind::Invalid, std::move(message)};
  e.io_ = lock_error;
  return e;
}

DistributionError DistributionError::io(std::error_code code, std::string text) {
  return base::IoError(code, std::move(text));
}

DistributionError DistributionError::io(std::error_code code) { return io(code, code.message()); }

DistributionError DistributionError::trust(std::string message, TrustReason reason) {
  DistributionError e{Kind::Trust, std::move(message)};
  e.trust_reason_ = reason;
  return e;
}

DistributionError DistributionError::zip(std::string text) { return {Kind::Zip, std::move(text)}; }

DistributionError DistributionError::integrity(std::string message) {
  return {Kind::Integrity, std::move(message)};
}

std::string DistributionError::display() const {
  switch (kind_) {
    case Kind::Invalid: return "invalid distribution metadata: " + message_;
    case Kind::Json: return "distribution JSON: " + (json_ ? json_->display() : message_);
    case Kind::Io: return "distribution I/O: " + message_;
    case Kind::Trust: return "TUF verification failed: " + message_;
    case Kind::Zip: return "ZIP archive: " + message_;
    case Kind::Integrity: return "target integrity check failed: " + message_;
  }
  return message_;
}

std::optional<std::string> DistributionError::source() const {
  switch (kind_) {
    case Kind::Json: return json_ ? json_->display() : message_;
    case Kind::Io:
    case Kind::Zip: return message_;
    default: return std::nullopt;
  }
}

std::string DistributionError::debug() const {
  switch (kind_) {
    case Kind::Invalid: return "Invalid(" + base::detail::debug_quoted(message_) + ")";
    case Kind::Json: return "Json(" + base::detail::debug_quoted(json_ ? json_->display() : message_) + ")";
    case Kind::Io: return "Io(" + base::detail::debug_quoted(message_) + ")";
    case Kind::Trust: return "Trust(" + base::detail::debug_quoted(message_) + ")";
    case Kind::Zip: return "Zip(" + base::detail::debug_quoted(message_) + ")";
    case Kind::Integrity: return "Integrity(" + base::detail::debug_quoted(message_) + ")";
  }
  return {};
}

std::unexpected<DistributionError> refuse(std::string_view message) { return std::unexpected(invalid(message)); }

DistributionError invalid(std::string_view message) {
  return DistributionError::invalid(std::string(message));
}

}  // namespace qel::distribution
