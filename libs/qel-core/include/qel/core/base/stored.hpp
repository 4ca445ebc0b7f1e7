// Reading back a value this system stored itself (compact JSON in a database column).
//
// `decode::stored` fails only in the JSON reader or in record building, so the failure
// here is the reader's `JsonError` itself, which a module wraps as its `Json`. Pure;
// any thread may call it.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "qel/base/decode.hpp"
#include "qel/distribution/error.hpp"

namespace qel::core {

template <class T>
std::expected<T, base::JsonError> read_stored(std::string_view text) {
  auto value = base::decode::stored<T>(text);
  if (!value) {
    if (const base::JsonError* json = value.error().template get<base::JsonError>()) return std::unexpected(*json);
    return std::unexpected(base::JsonError{value.error().display(), std::nullopt});
  }
  return std::move(*value);
}

}  // namespace qel::core
