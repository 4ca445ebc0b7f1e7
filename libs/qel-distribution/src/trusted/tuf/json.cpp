/*
 * Reads metadata bytes into a JSON tree, writes a value back in the canonical form that signatures
 * cover, and looks up object members. Both `canonical` and `find` depend on the reader having
 * sorted object members by key bytes, so neither sorts anything itself.
 */
#include "json.hpp"

#include <algorithm>
#include <new>

#include "qel/base/json/writer.hpp"

namespace qel::distribution::tuf::json {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Walks the tree depth first and returns false at the first fractional number. The writer then
// holds a half-finished text, which `canonical` discards.
bool put_canonical(base::json::Writer& out, Value v) {
  switch (v.kind()) {
    case Kind::Null:
      out.null();
      return true;
    case Kind::Bool:
      out.boolean(v.boolean());
      return true;
    case Kind::U64:
      out.u64(v.u64());
      return true;
    case Kind::I64:
      out.i64(v.i64());
      return true;
    case Kind::Double:
      return false;
    case Kind::String:
      out.string(v.string());
      return true;
    case Kind::Array:
      out.begin_array();
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!put_canonical(out, v.element(i))) return false;
      }
      out.end_array();
      return true;
    case Kind::Object:
      // The reader keeps members in byte order of their keys already.
      out.begin_object();
      for (std::size_t i = 0; i < v.size(); ++i) {
        out.key(v.key(i));
        if (!put_canonical(out, v.member(i))) return false;
      }
      out.end_object();
      return true;
  }
  return false;
}

}  // namespace

std::expected<Document, std::string> parse(std::string_view bytes) {
  // Metadata written with a byte-order mark has always been read; the mark is no
  // part of the document, but it is part of the line that positions count in.
  const bool marked = bytes.starts_with(kByteOrderMark);
  // Removing the three mark bytes shifts columns on the first line only, so an error at column 5
  // there is reported as column 8; later lines need no correction.
  if (marked) bytes.remove_prefix(kByteOrderMark.size());
  try {
    // Running out of memory while building the tree is turned into an ordinary parse failure
    // below.
    auto doc = Document::read(bytes, base::json::Mode::Signed);
    if (doc) return std::move(*doc);
    base::JsonError error = doc.error();
    if (marked && error.position && error.position->line == 1)
      error.position->column += kByteOrderMark.size();
    return std::unexpected(error.display());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("too large to hold in memory"));
  }
}

std::expected<std::string, std::string> canonical(Value value) {
  base::json::Writer out(base::json::Style::Canonical);
  if (!put_canonical(out, value)) {
    return std::unexpected(std::string("non-integer number has no canonical form"));
  }
  return out.take();
}

// Binary search for the first key not less than `key`. Among "a", "c", "e", a search for "c"
// narrows 0..3 to 0..1 and then to 1. `object` must be of kind Object.
std::optional<Value> find(Value object, std::string_view key) {
  std::size_t low = 0;
  std::size_t high = object.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (object.key(mid) < key)
      low = mid + 1;
    else
      high = mid;
  }
  // `low` equals the size when every key is smaller or the object is empty; that test must come
  // first, since `key(low)` would be out of range.
  if (low == object.size() || object.key(low) != key) return std::nullopt;
  return object.member(low);
}

}  // namespace qel::distribution::tuf::json
