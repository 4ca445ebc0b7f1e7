/*
 * Gives DistributionError one way to read its alternatives: message() picks the text,
 * json_error(), io_error() and io_code() expose the underlying cause where there is one, and
 * invalid() and refuse() build the plain refusal used by the document checks. The pointers
 * returned lead into the error object, so they last no longer than it does.
 */
#include "qel/distribution/error.hpp"

#include <concepts>
#include <type_traits>

#include "qel/base/debug_text.hpp"

namespace qel::distribution {

std::string InUse::debug() const {
  return "InUse(" + base::detail::debug_quoted(message) + ", " + lock_error.debug() + ")";
}

std::string ZipFailure::debug() const {
  return "Zip(" + base::detail::debug_quoted(text) + ")";
}

const std::string& DistributionError::message() const {
  // The explicit return type keeps a reference; a deduced one would be a copy, and message() would
  // refer to a destroyed string.
  return visit([](const auto& value) -> const std::string& {
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::same_as<T, JsonFailure>)
      return value.error.message;
    else if constexpr (std::same_as<T, IoFailure>)
      return value.error.display();
    else if constexpr (std::same_as<T, ZipFailure>)
      return value.text;
    else
      return value.message;
  });
}

const base::JsonError* DistributionError::json_error() const {
  const auto* json = get<JsonFailure>();
  return json ? &json->error : nullptr;
}

const base::IoError* DistributionError::io_error() const {
  // A lock failure counts as an I/O error too, so io_code() also reports the code behind InUse.
  if (const auto* io = get<IoFailure>()) return &io->error;
  if (const auto* in_use = get<InUse>()) return &in_use->lock_error;
  return nullptr;
}

std::error_code DistributionError::io_code() const {
  const base::IoError* io = io_error();
  return io ? io->code() : std::error_code();
}

std::unexpected<DistributionError> refuse(std::string_view message) { return std::unexpected(invalid(message)); }

DistributionError invalid(std::string_view message) {
  return DistributionError::invalid(std::string(message));
}

}  // namespace qel::distribution
