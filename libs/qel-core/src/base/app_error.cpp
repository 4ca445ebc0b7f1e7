/*
 * Turns an application error into its message and its underlying cause, choosing both by the
 * error's kind.
 */
#include "qel/core/base/app_error.hpp"

namespace qel::core {

std::string AppError::display() const {
  switch (kind()) {
    case Kind::NoDirectories: return "cannot resolve application directories";
    case Kind::Io: return "cannot prepare application directories: " + io_error()->display();
    case Kind::Storage: return storage_error()->display();
  }
  return {};
}

std::optional<std::string> AppError::source() const {
  switch (kind()) {
    case Kind::NoDirectories: return std::nullopt;
    case Kind::Io: return io_error()->display();
    // The storage message is already shown whole by `display`, so the cause is one level deeper.
    case Kind::Storage: return storage_error()->source();
  }
  return std::nullopt;
}

}  // namespace qel::core
