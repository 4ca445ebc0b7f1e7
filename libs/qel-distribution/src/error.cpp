/*
 * Builds the errors of the distribution library and renders them as text in three forms. The named
 * constructors fix the kind and the message, and the JSON and I/O ones also keep the JSON detail
 * or the error code beside it. From these, display() gives a prefixed line for people, source()
 * the inner text for the kinds that have one, and debug() the kind's name around a quoted text.
 */
#include "qel/distribution/error.hpp"

#include <utility>

namespace qel::distribution {

namespace {

// Debug form of a text: double-quoted, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned, so bytes of 0x80 and above, such as those of UTF-8 text, are copied through;
  // as negative signed chars they would pass the `< 0x20` test.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string JsonError::display() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

DistributionError DistributionError::invalid(std::string message) {
  return {Kind::Invalid, std::move(message)};
}

DistributionError DistributionError::json(JsonError error) {
  // The message is copied, not moved: the next line still moves the whole error, message included,
  // into json_ for display().
  DistributionError e{Kind::Json, error.message};
  e.json_ = std::move(error);
  return e;
}

DistributionError DistributionError::io(std::error_code code, std::string text) {
  DistributionError e{Kind::Io, std::move(text)};
  e.io_ = code;
  return e;
}

DistributionError DistributionError::io(std::error_code code) { return io(code, code.message()); }

DistributionError DistributionError::trust(std::string message) {
  return {Kind::Trust, std::move(message)};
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
    // A JSON error without its detail falls back to the bare message, so the optional is never
    // read empty.
    case Kind::Json: return json_ ? json_->display() : message_;
    case Kind::Io:
    case Kind::Zip: return message_;
    default: return std::nullopt;
  }
}

std::string DistributionError::debug() const {
  switch (kind_) {
    case Kind::Invalid: return "Invalid(" + quoted(message_) + ")";
    case Kind::Json: return "Json(" + quoted(json_ ? json_->display() : message_) + ")";
    case Kind::Io: return "Io(" + quoted(message_) + ")";
    case Kind::Trust: return "Trust(" + quoted(message_) + ")";
    case Kind::Zip: return "Zip(" + quoted(message_) + ")";
    case Kind::Integrity: return "Integrity(" + quoted(message_) + ")";
  }
  return {};
}

DistributionError invalid(std::string_view message) {
  return DistributionError::invalid(std::string(message));
}

}  // namespace qel::distribution
