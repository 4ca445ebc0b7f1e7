/*
 * Builds I/O errors from system codes and gives errors their display and debug texts; the debug
 * forms are quoted by `debug_quoted`.
 */
#include "qel/base/error.hpp"

#include <cerrno>

#include "qel/base/debug_text.hpp"
#include "qel/base/fs.hpp"

namespace qel::base {

IoError IoError::at(std::error_code code, const std::filesystem::path& path) {
  return IoError(code, fs::io_text(code, path));
}

// Call before anything else can change `errno`.
IoError IoError::last() { return IoError(std::error_code(errno, std::system_category())); }

std::string JsonError::display() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

std::string IoError::debug() const {
  return detail::debug_quoted(text_);
}
std::string JsonError::debug() const {
  return detail::debug_quoted(display());
}
std::string Refusal::debug() const {
  return detail::debug_quoted(message);
}

std::error_code Error::io_code() const {
  // Other kinds give the default code, which tests as false although there is an error.
  if (const IoError* io = io_error()) return io->code();
  return {};
}

const std::string& Error::message() const {
  // The explicit reference return type avoids returning a reference to a temporary copy.
  return visit([](const auto& value) -> const std::string& {
    if constexpr (std::same_as<std::remove_cvref_t<decltype(value)>, IoError>)
      return value.display();
    else
      return value.message;
  });
}

}  // namespace qel::base
