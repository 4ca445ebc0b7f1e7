// The value tree of the strict JSON reader, and the reader itself.
//
// `Document::read` reads exactly one JSON text into a tree and refuses anything but
// whitespace (space, tab, line feed, carriage return) after it. Two modes:
//
// - `Mode::Strict`, the reader every document goes through: at most 64 levels of
//   nesting below the root ("JSON nesting limit exceeded"), a key given twice in one
//   object refused as soon as it is read ("duplicate JSON key: {key}"), and the
//   members of each object kept in ascending byte order of their decoded keys, so
//   record building examines them in that order. Nodes carry no positions.
// - `Mode::Stored`, for the compact values this system keeps in its own database:
//   members stay in document order, repeated keys are kept (record building refuses
//   them as "duplicate field"), every node remembers where it ended in the text so
//   that record-building failures can name a position, and nesting is bounded at
//   128 levels ("recursion limit exceeded") only so that a damaged value cannot
//   exhaust the stack.
// - `Mode::Signed`, for the signed metadata of the update framework: members in
//   ascending byte order and a repeated key refused as in `Mode::Strict`, but at most
//   128 arrays and objects open at once (scalars are not counted), so that the
//   canonical form written back from the tree stays within the stack. The two refusals
//   carry no position: "duplicate key \"{key}\"", "nested deeper than 128 levels".
//
// Numbers are held as u64 when they are non-negative integers that fit, as i64 when
// they are negative integers that fit, and as a finite double otherwise (so `1.0`
// and 2^64 are doubles; an underflow such as `1e-400` is a double, an overflow such
// as `1e400` is "number out of range"). Strings are valid UTF-8 with escapes decoded.
//
// Memory: the tree does not copy string bytes that need no decoding (it points into
// the caller's text, which must outlive the `Document`); each array and object is one
// flat block of nodes; record building frees each block (`Value::release`) as soon
// as it has consumed it, so the tree shrinks while the records grow. A `Document` is
// used by one thread at a time; `Value` is a cheap handle valid while its `Document`
// lives and its block has not been released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"

namespace qel::base::json {

enum class Kind : std::uint8_t { Null, Bool, U64, I64, Double, String, Array, Object };

enum class Mode : std::uint8_t { Strict, Stored, Signed };

namespace detail {
struct Member;
// One value: 16 bytes. `size` is the string's byte count or the container's count.
struct Node {
  std::uint64_t kind : 8;
  std::uint64_t size : 56;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    const char* s;
    Node* elements;
    Member* members;
  };
};
struct Member {
  const char* key;
  std::uint64_t key_size;
  Node value;
};
}  // namespace detail

class Value {
 public:
  Kind kind() const { return static_cast<Kind>(node_->kind); }
  bool boolean() const { return node_->b; }
  std::uint64_t u64() const { return node_->u; }
  std::int64_t i64() const { return node_->i; }
  double f64() const { return node_->d; }
  std::string_view string() const { return {node_->s, static_cast<std::size_t>(node_->size)}; }

  // Elements of an array, members of an object.
  std::size_t size() const { return static_cast<std::size_t>(node_->size); }
  Value element(std::size_t i) const;
  std::string_view key(std::size_t i) const;
  Value member(std::size_t i) const;

  // Stored mode only: the byte offset just after this value, or after member i's key.
  std::optional<std::uint64_t> end() const;
  std::optional<std::uint64_t> key_end(std::size_t i) const;

  // Frees this container's block (and whatever is left below it); the value then
  // reads as an empty container. Record building calls it once it has consumed a
  // container.
  void release() const;

 private:
  friend class Document;
  Value(detail::Node* node, const std::uint64_t* end) : node_(node), end_(end) {}
  detail::Node* node_;
  const std::uint64_t* end_;  // null in strict mode
};

class Document {
 public:
  // Reads `text`, which must outlive the document. Failures carry their position.
  static std::expected<Document, JsonError> read(std::string_view text, Mode mode);

  Document(Document&& other) noexcept;
  Document& operator=(Document&&) = delete;
  Document(const Document&) = delete;
  ~Document();

  Value root() { return Value(&root_, mode_ == Mode::Stored ? &root_end_ : nullptr); }

  // The line (from 1, counted at line feeds) and byte column of an offset.
  JsonError::Position position(std::uint64_t offset) const;

 private:
  friend class Reader;
  Document(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

  std::string_view text_;
  Mode mode_;
  detail::Node root_{};
  std::uint64_t root_end_ = 0;
  std::deque<std::string> decoded_;  // strings whose escapes had to be decoded
};

// The line and byte column of `offset` within `text`.
JsonError::Position position_in(std::string_view text, std::uint64_t offset);

}  // namespace qel::base::json
