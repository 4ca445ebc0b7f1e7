// `decode::decode`: the one way every document is read whole, by its record description.
//
// In this order: a document longer than its cap is refused, "metadata size limit
// exceeded", before a byte is parsed (a document of exactly the cap is read);
// the strict reader reads one JSON value and nothing but whitespace after it
// (json/value.hpp, `Mode::Strict`); the record is built from the value tree by its
// description (record.hpp). Reader failures become `Json` with " at line L column C";
// record-building failures become `Json` without a position. The caller's bytes are
// only read; no partial record survives a failure.
//
// `decode::stored` reads a value this system stored itself (compact JSON in a
// database column): no cap, members in document order, a repeated key refused as
// "duplicate field `k`", every failure with its position.
//
// Pure functions; any thread may call them at any time.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "qel/base/json/value.hpp"
#include "qel/base/record.hpp"
#include "qel/base/result.hpp"

namespace qel::base::decode {

namespace detail {
template <class T>
std::expected<T, JsonError> build(json::Document& doc) {
  auto built = record::Codec<T>::read(doc.root());
  if (!built) {
    JsonError error{std::move(built.error().message), std::nullopt};
    if (built.error().offset) error.position = doc.position(*built.error().offset);
    return std::unexpected(std::move(error));
  }
  return std::move(*built);
}
}  // namespace detail

template <class T>
Result<T> decode(std::string_view bytes, std::uint64_t cap) {
  if (bytes.size() > cap) return std::unexpected(Error::refused("metadata size limit exceeded"));
  auto doc = json::Document::read(bytes, json::Mode::Strict);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto built = detail::build<T>(*doc);
  if (!built) return std::unexpected(std::move(built).error());
  return std::move(*built);
}

// `decode` under `cap`, then the document's own checks; the first failure of either
// is returned and the record is dropped. Every document's parse operation is this.
// The checks fail with the document library's error `E`, which the failures of
// `decode` convert to.
template <class T, class E>
std::expected<T, E> checked(std::string_view bytes, std::uint64_t cap, std::expected<void, E> (*validate)(const T&)) {
  auto record = decode<T>(bytes, cap);
  if (!record) return std::unexpected(E(std::move(record).error()));
  QEL_TRY(validate(*record));
  return std::move(*record);
}

// Its failures are the reader's and record building's only, so they are the
// `JsonError` itself.
template <class T>
std::expected<T, JsonError> stored(std::string_view text) {
  auto doc = json::Document::read(text, json::Mode::Stored);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return detail::build<T>(*doc);
}

}  // namespace qel::base::decode
