// Records: one declarative description per record, from which one generic mechanism
// builds the record from the value tree and writes it back as JSON.
//
// Describing a record. A record is a plain aggregate; its description lists every
// member once, in declaration order, which is also the order of its JSON keys:
//
//   struct Target { std::string path; std::uint64_t size = 0; std::string sha256; };
//   template <> struct record::Fields<Target> {
//     static constexpr std::string_view name = "Target";   // "struct Target" in messages
//     static constexpr auto fields = std::tuple{
//         record::required("path", &Target::path),
//         record::required("size", &Target::size),
//         record::required("sha256", &Target::sha256)};
//   };
//
// - `required(key, member)`: a missing key is "missing field `key`".
// - `defaulted(key, member[, Emit::OmitIfEmpty])`: a missing key leaves the member
//   value-initialised (an empty list); written always, or only when not empty.
// - `optional(key, member)`: the member is a `std::optional`; a missing key leaves it
//   absent, JSON null is refused like any value of the wrong kind; written only when
//   present.
// - `nullable(key, member)`: the member is a `std::optional`; a missing key or JSON
//   null leaves it absent; written always, as null when absent.
// - `flattened(member)`: the member is a described record whose keys are written in
//   its place, as if they were this record's own (only in a description that only
//   writes).
//
// Reading (`Codec<R>::read`) accepts the object form, examining members in the
// tree's order (ascending key bytes for the strict reader, document order for stored
// values): an unknown key is "unknown field `k`, expected ..." listing the keys in
// table order, a key met twice (stored values only) "duplicate field `k`", and after
// all members the first missing required key in table order. It also accepts the
// array form: field values in table order, trailing defaulted or optional fields left
// out ("invalid length i, expected struct R with K elements" when a required one is
// missing, "invalid length n, expected fewer elements in array" when too many). The
// record is constructed only when every field was read, so no partial record exists.
//
// A description with `static constexpr Unknown unknown = Unknown::Skip;` reads the
// object form skipping keys the table does not define, whatever their value, and
// keeps the array form: the lenient reading of an argument the page may send with
// more keys than the record has.
//
// A description with `static constexpr bool write_only = true;` only writes (a result
// handed to the web interface): it may leave members out and list its keys in any
// order, and reading it does not compile.
//
// Field types. Every field type has a `Codec<T>` with
//   static Built<T> read(json::Value v);            // v consumed: blocks released
//   static void write(json::Writer& w, const T& x);
// Provided: bool, unsigned and signed integers ("u32", "u64", ...), std::string,
// std::string_view (static text, written only), std::filesystem::path (its bytes as
// a string),
// std::vector<T>, std::set<T> ("a sequence"), std::map<std::string, T> ("a map"),
// enumerations, described records ("struct R"), and parsed strings:
//
// - Enumerations: specialise `Spellings<E>` with the spellings of the enumerators in
//   declaration order (the enumerators must be 0, 1, 2, ...):
//     template <> struct record::Spellings<Channel> {
//       static constexpr std::array<std::string_view, 2> values{"stable", "preview"};
//     };
//   Read from the spelling as a string, or from an object whose single key is the
//   spelling and whose value is null; written as the spelling. `spelling(e)` and
//   `from_spelling<E>(text)` convert outside documents.
// - Parsed strings: any type with
//     static std::expected<T, E> parse(std::string_view);  // E with `display()`
//     std::string to_string() const;
//   (such as a plugin identifier or a version) is read from a JSON string through
//   `parse` (another JSON kind is "invalid type: ..., expected a string") and written
//   as `to_string()`. A failure of `parse` becomes a record-building failure whose
//   message is the whole display text of the rule's error. Nothing needs declaring
//   beyond the two functions; the type need not be default-constructible.
//
// Any other type can take part by specialising `Codec<T>` itself; the failure
// builders below give it the mechanism's messages. Such a codec whose object form has
// keys names them with `static const Shape* shape();` (see shapes below).
//
// Lenient reading. `Codec<R>::read_lenient`, or a field or stored value of type
// `Lenient<R>`, reads the object form only (another kind is "invalid type: ...,
// expected struct R"), skipping keys the table does not define whatever their value:
// the stored forms that later versions may extend. Everything else is as above.
//
// Internally tagged variants. A type that is one of several described records, told
// apart by a tag key inside the same object, specialises `Variants<T>`:
//   template <> struct record::Variants<Change> {
//     static constexpr std::string_view name = "Change";      // in messages
//     static constexpr std::string_view tag = "action";
//     static constexpr std::array<std::string_view, 2> spellings{"set", "remove"};
//     using Alternatives = std::variant<Change::Set, Change::Remove>;  // each described
//     static const Alternatives& alternatives(const Change& c) { return c.action; }
//     static Change from(Alternatives a) { return {std::move(a)}; }
//     static constexpr Unknown unknown = Unknown::Skip;   // optional; Refuse by default
//     static constexpr bool array_form = false;           // optional; true by default
//   };
// The object form carries the tag anywhere ("missing field `action`", a repeated tag
// "duplicate field `action`", a tag that is no string "invalid type: ..., expected
// variant identifier", an unknown one "unknown variant `x`, expected ..."), then the
// alternative's fields as a record's, the tag left out. The array form holds the tag
// first, then the alternative's field values: "invalid length 0, expected internally
// tagged enum Change" when empty, "invalid length i, expected struct variant
// Change::Set with 2 elements" when short, "invalid length n, expected 2 elements in
// sequence" when long (the variant's name is its record's `Fields<>::name`). Any
// other kind is "invalid type: ..., expected internally tagged enum Change". Written
// as an object: the tag, then the alternative's fields by their write policies.
//
// Writing: `compact(x)` (no whitespace, for stored copies), `compact_unicode(x)` (the same,
// refusing a string that is not UTF-8, for the web interface) and
// `pretty(x)` (for files), keys in table order, each field by its write policy.
//
// Shapes: `shape_of<T>()` lists the object keys the reader of T reads, nested records
// and variants' alternatives included, from the same descriptions (see below).
//
// Everything here is a pure function of its arguments; any thread may use it.
#pragma once

#include <array>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/value.hpp"
#include "qel/base/json/writer.hpp"

namespace qel::base::record {

// A record-building failure. `offset` is where it arose, for stored values only.
struct Failure {
  std::string message;
  std::optional<std::uint64_t> offset;
};

template <class T>
using Built = std::expected<T, Failure>;

template <class T>
struct Codec;

template <class R>
struct Fields;

template <class E>
struct Spellings;

template <class T>
struct Variants;

enum class Presence : std::uint8_t { Required, Defaulted, Optional };
enum class Emit : std::uint8_t { Always, OmitIfEmpty, OmitIfAbsent, NullIfAbsent };
// What the object form does with a key the description does not define.
enum class Unknown : std::uint8_t { Refuse, Skip };

template <class R, class M, bool Flattened = false>
struct Field {
  using member_type = M;
  static constexpr bool flattened = Flattened;
  std::string_view key;
  M R::*member;
  Presence presence;
  Emit emit;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  static_assert(!is_optional<M>, "an optional member is described with record::optional");
  return {key, member, Presence::Required, Emit::Always};
}

template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member, Emit emit = Emit::Always) {
  static_assert(!is_optional<M>, "an optional member is described with record::optional");
  return {key, member, Presence::Defaulted, emit};
}

template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  static_assert(is_optional<M>, "record::optional describes a std::optional member");
  return {key, member, Presence::Optional, Emit::OmitIfAbsent};
}

template <class R, class M>
constexpr Field<R, M> nullable(std::string_view key, M R::*member) {
  static_assert(is_optional<M>, "record::nullable describes a std::optional member");
  return {key, member, Presence::Optional, Emit::NullIfAbsent};
}

template <class R, class M>
constexpr Field<R, M, true> flattened(M R::*member) {
  static_assert(!is_optional<M>, "a flattened member is always there");
  return {{}, member, Presence::Required, Emit::Always};
}

// The failure builders of record building, shared by every codec and by the codecs
// that other libraries write themselves (`Codec<T>` specialisations), so that every
// reader speaks with one set of messages. Each failure carries the end offset of the
// value it names, which `decode::stored` turns into a position.
// The found value as messages show it: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"text\"", "sequence", "map".
std::string found(json::Value v);
// `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);
Failure fail(json::Value at, std::string message);
Failure invalid_type(json::Value v, std::string_view expected);
Failure invalid_value(json::Value v, std::string_view expected);
Failure invalid_length(json::Value at, std::size_t length, std::string_view expected);
Failure unknown_field(json::Value object, std::size_t member, std::span<const std::string_view> keys);
Failure duplicate_field(json::Value object, std::size_t member);
Failure missing_field(json::Value object, std::string_view key);
Failure unknown_variant(json::Value at, std::string_view spelling,
                        std::span<const std::string_view> spellings);
// Finds the spelling of an enumeration given as a string or a single-key map.
Built<std::size_t> variant(json::Value v, std::span<const std::string_view> spellings);

// ---- scalars ---------------------------------------------------------------

namespace detail {
// "u8" to "u64", "i8" to "i64": the expectation named for an integer field.
template <class T>
constexpr const char* integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <>
struct Codec<bool> {
  static Built<bool> read(json::Value v) {
    if (v.kind() != json::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean();
  }
  static void write(json::Writer& w, bool x) { w.boolean(x); }
};

template <class T>
  requires std::unsigned_integral<T> && (!std::same_as<T, bool>)
struct Codec<T> {
  static constexpr const char* name = detail::integer_name<T>();
  static Built<T> read(json::Value v) {
    switch (v.kind()) {
      case json::Kind::U64:
        if (v.u64() > std::numeric_limits<T>::max())
          return std::unexpected(invalid_value(v, name));
        return static_cast<T>(v.u64());
      case json::Kind::I64: return std::unexpected(invalid_value(v, name));
      default: return std::unexpected(invalid_type(v, name));
    }
  }
  static void write(json::Writer& w, T x) { w.u64(x); }
};

template <class T>
  requires std::signed_integral<T>
struct Codec<T> {
  static constexpr const char* name = detail::integer_name<T>();
  static Built<T> read(json::Value v) {
    switch (v.kind()) {
      case json::Kind::U64:
        if (v.u64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name));
        return static_cast<T>(v.u64());
      case json::Kind::I64:
        if (v.i64() < std::numeric_limits<T>::min())
          return std::unexpected(invalid_value(v, name));
        return static_cast<T>(v.i64());
      default: return std::unexpected(invalid_type(v, name));
    }
  }
  static void write(json::Writer& w, T x) { w.i64(x); }
};

template <>
struct Codec<std::string> {
  static Built<std::string> read(json::Value v) {
    if (v.kind() != json::Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return std::string(v.string());
  }
  static void write(json::Writer& w, const std::string& x) { w.string(x); }
};

// Static text a record points at (a code, a fixed message): written, never read.
template <>
struct Codec<std::string_view> {
  static void write(json::Writer& w, std::string_view x) { w.string(x); }
};

// A path is written as its bytes and read from a string's.
template <>
struct Codec<std::filesystem::path> {
  static Built<std::filesystem::path> read(json::Value v) {
    if (v.kind() != json::Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return std::filesystem::path(std::string(v.string()));
  }
  static void write(json::Writer& w, const std::filesystem::path& x) { w.string(x.native()); }
};

// ---- parsed strings --------------------------------------------------------

template <class R, class T>
concept ParseResult = std::same_as<typename std::remove_cvref_t<R>::value_type, T> && requires(const R& parsed) {
  { parsed.error().display() } -> std::convertible_to<std::string>;
};

template <class T>
concept ParsedString = requires(std::string_view text, const T& value) {
  { T::parse(text) } -> ParseResult<T>;
  { value.to_string() } -> std::convertible_to<std::string>;
};

template <ParsedString T>
struct Codec<T> {
  static Built<T> read(json::Value v) {
    if (v.kind() != json::Kind::String) return std::unexpected(invalid_type(v, "a string"));
    auto parsed = T::parse(v.string());
    if (!parsed) return std::unexpected(fail(v, parsed.error().display()));
    return std::move(*parsed);
  }
  static void write(json::Writer& w, const T& x) { w.string(x.to_string()); }
};

// ---- enumerations ----------------------------------------------------------

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { Spellings<E>::values; };

template <Enumeration E>
constexpr std::string_view spelling(E e) {
  return Spellings<E>::values[static_cast<std::size_t>(e)];
}

// The enumerator spelled exactly `text`, if any.
template <Enumeration E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  for (std::size_t i = 0; i < Spellings<E>::values.size(); ++i)
    if (Spellings<E>::values[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <Enumeration E>
struct Codec<E> {
  static Built<E> read(json::Value v) {
    auto index = variant(v, Spellings<E>::values);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static void write(json::Writer& w, E e) { w.string(spelling(e)); }
};

// ---- containers ------------------------------------------------------------

namespace detail {
// Lists and sets: read from a JSON array, written in their order. A set merges
// repeated items.
template <class C>
struct SequenceCodec {
  using T = typename C::value_type;
  static Built<C> read(json::Value v) {
    if (v.kind() != json::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    C out;
    if constexpr (requires { out.reserve(v.size()); }) out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = Codec<T>::read(v.element(i));
      if (!item) return std::unexpected(std::move(item.error()));
      out.insert(out.end(), std::move(*item));
    }
    v.release();
    return out;
  }
  static void write(json::Writer& w, const C& xs) {
    w.begin_array();
    for (const T& x : xs) Codec<T>::write(w, x);
    w.end_array();
  }
};
}  // namespace detail

template <class T>
struct Codec<std::vector<T>> : detail::SequenceCodec<std::vector<T>> {};

template <class T>
struct Codec<std::set<T>> : detail::SequenceCodec<std::set<T>> {};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Built<std::map<std::string, T>> read(json::Value v) {
    if (v.kind() != json::Kind::Object) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The strict reader refuses a repeated key itself; a stored value reaches here
      // with it, and keeping either copy would silently drop the other.
      std::string key(v.key(i));
      if (out.contains(key)) return std::unexpected(duplicate_field(v, i));
      auto item = Codec<T>::read(v.member(i));
      if (!item) return std::unexpected(std::move(item.error()));
      out.emplace(std::move(key), std::move(*item));
    }
    v.release();
    return out;
  }
  static void write(json::Writer& w, const std::map<std::string, T>& xs) {
    w.begin_object();
    for (const auto& [key, x] : xs) {
      w.key(key);
      Codec<T>::write(w, x);
    }
    w.end_object();
  }
};

// ---- records ---------------------------------------------------------------

template <class R>
concept Described = requires {
  { Fields<R>::name } -> std::convertible_to<std::string_view>;
  Fields<R>::fields;
};

template <Described R>
struct Codec<R> {
 private:
  using Table = std::remove_cvref_t<decltype(Fields<R>::fields)>;
  static constexpr std::size_t K = std::tuple_size_v<Table>;
  using Indices = std::make_index_sequence<K>;

  template <std::size_t I>
  using Member = typename std::tuple_element_t<I, Table>::member_type;

  template <std::size_t... I>
  static auto slots_type(std::index_sequence<I...>) -> std::tuple<std::optional<Member<I>>...>;
  using Slots = decltype(slots_type(Indices{}));

  static constexpr std::array<std::string_view, K> keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, K>{f.key...}; }, Fields<R>::fields);

  static std::string name() { return "struct " + std::string(Fields<R>::name); }

  static constexpr bool write_only() {
    if constexpr (requires { Fields<R>::write_only; }) return Fields<R>::write_only;
    else return false;
  }

  static constexpr bool flattens() {
    return std::apply([](const auto&... f) { return (std::remove_cvref_t<decltype(f)>::flattened || ...); },
                      Fields<R>::fields);
  }
  static_assert(write_only() || !flattens(), "a record flattens a member only in a description that only writes");

  static constexpr Unknown unknown_keys() {
    if constexpr (requires { Fields<R>::unknown; }) return Fields<R>::unknown;
    else return Unknown::Refuse;
  }

  template <std::size_t I>
  static std::optional<Failure> read_slot(json::Value v, Slots& slots) {
    using M = Member<I>;
    if constexpr (is_optional<M>) {
      if constexpr (std::get<I>(Fields<R>::fields).emit == Emit::NullIfAbsent) {
        if (v.kind() == json::Kind::Null) {
          std::get<I>(slots).emplace();
          return std::nullopt;
        }
      }
      auto x = Codec<typename M::value_type>::read(v);
      if (!x) return std::move(x.error());
      std::get<I>(slots).emplace(std::in_place, std::move(*x));
    } else {
      auto x = Codec<M>::read(v);
      if (!x) return std::move(x.error());
      std::get<I>(slots).emplace(std::move(*x));
    }
    return std::nullopt;
  }

  template <std::size_t... I>
  static std::optional<Failure> read_field([[maybe_unused]] std::size_t index, [[maybe_unused]] json::Value v,
                                           [[maybe_unused]] Slots& slots, std::index_sequence<I...>) {
    std::optional<Failure> failure;
    (void)((index == I ? (failure = read_slot<I>(v, slots), true) : false) || ...);
    return failure;
  }

  // Fills each field the document left out; a required one fails with `missing`.
  template <class Missing, std::size_t... I>
  static std::optional<Failure> fill_absent([[maybe_unused]] Slots& slots, [[maybe_unused]] Missing&& missing,
                                            std::index_sequence<I...>) {
    std::optional<Failure> failure;
    (void)(([&] {
       auto& slot = std::get<I>(slots);
       if (slot) return false;
       if constexpr (std::get<I>(Fields<R>::fields).presence == Presence::Required) {
         failure = missing(I);
         return true;
       } else {
         slot.emplace();
         return false;
       }
     }()) ||
     ...);
    return failure;
  }

  static R construct(Slots& slots) {
    R r = std::apply([](auto&... s) { return R{std::move(*s)...}; }, slots);
#ifndef NDEBUG
    static const bool layout_checked = layout_matches(r);
    assert(layout_checked && "record::Fields must list every member in declaration order");
#endif
    return r;
  }

  // The description names every member, in declaration order, with nothing between.
  static bool layout_matches([[maybe_unused]] const R& r) {
    // A record without fields is an empty class.
    if constexpr (K == 0) return std::is_empty_v<R>;
    std::size_t next = 0;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             using M = typename std::remove_cvref_t<decltype(f)>::member_type;
             const auto at = static_cast<std::size_t>(reinterpret_cast<const char*>(&(r.*f.member)) -
                                                      reinterpret_cast<const char*>(&r));
             next = (next + alignof(M) - 1) / alignof(M) * alignof(M);
             ok = ok && at == next;
             next = at + sizeof(M);
           }()),
           ...);
        },
        Fields<R>::fields);
    return ok && (next + alignof(R) - 1) / alignof(R) * alignof(R) == sizeof(R);
  }

 public:
  // Reads the members of object `v` into a record, leaving out the member at `skip`
  // (a variant's tag); unknown keys are refused listing the table's keys, or skipped.
  static Built<R> read_members(json::Value v, Unknown unknown, std::size_t skip) {
    static_assert(!write_only(), "a description that only writes cannot be read");
    Slots slots;
    std::array<bool, K> seen{};
    for (std::size_t j = 0; j < v.size(); ++j) {
      if (j == skip) continue;
      const std::string_view key = v.key(j);
      std::size_t index = K;
      for (std::size_t i = 0; i < K; ++i)
        if (keys[i] == key) index = i;
      if (index == K) {
        if (unknown == Unknown::Skip) continue;
        return std::unexpected(unknown_field(v, j, keys));
      }
      if (seen[index]) return std::unexpected(duplicate_field(v, j));
      seen[index] = true;
      if (auto failure = read_field(index, v.member(j), slots, Indices{}))
        return std::unexpected(std::move(*failure));
    }
    if (auto failure = fill_absent(
            slots, [&](std::size_t i) { return missing_field(v, keys[i]); }, Indices{}))
      return std::unexpected(std::move(*failure));
    v.release();
    return construct(slots);
  }

  // Reads the elements of array `v` from `first` on as the field values in table
  // order; `fewer` and `more` are the expectations when too few or too many are given.
  static Built<R> read_elements(json::Value v, std::size_t first, std::string_view fewer,
                                std::string_view more) {
    static_assert(!write_only(), "a description that only writes cannot be read");
    Slots slots;
    const std::size_t n = v.size() - first;
    for (std::size_t i = 0; i < K && i < n; ++i)
      if (auto failure = read_field(i, v.element(first + i), slots, Indices{}))
        return std::unexpected(std::move(*failure));
    if (auto failure = fill_absent(
            slots, [&](std::size_t i) { return invalid_length(v, i, fewer); }, Indices{}))
      return std::unexpected(std::move(*failure));
    if (n > K) return std::unexpected(invalid_length(v, n, more));
    v.release();
    return construct(slots);
  }

  static constexpr std::size_t field_count = K;

  static Built<R> read(json::Value v) {
    switch (v.kind()) {
      case json::Kind::Object: return read_members(v, unknown_keys(), v.size());
      case json::Kind::Array:
        return read_elements(v, 0, name() + " with " + std::to_string(K) + " elements",
                             "fewer elements in array");
      default: return std::unexpected(invalid_type(v, name()));
    }
  }

  // The lenient reading of a stored form that later versions may extend: the object
  // form only, keys the table does not define skipped whatever their value.
  static Built<R> read_lenient(json::Value v) {
    if (v.kind() != json::Kind::Object) return std::unexpected(invalid_type(v, name()));
    return read_members(v, Unknown::Skip, v.size());
  }

  // The members of the record, without the braces around them.
  static void write_members(json::Writer& w, const R& r) {
    std::apply(
        [&](const auto&... f) {
          (([&] {
             using M = typename std::remove_cvref_t<decltype(f)>::member_type;
             const M& m = r.*f.member;
             if constexpr (std::remove_cvref_t<decltype(f)>::flattened) {
               Codec<M>::write_members(w, m);
             } else if constexpr (is_optional<M>) {
               if (!m) {
                 if (f.emit == Emit::NullIfAbsent) {
                   w.key(f.key);
                   w.null();
                 }
                 return;
               }
               w.key(f.key);
               Codec<typename M::value_type>::write(w, *m);
             } else {
               if constexpr (requires { m.empty(); }) {
                 if (f.emit == Emit::OmitIfEmpty && m.empty()) return;
               }
               w.key(f.key);
               Codec<M>::write(w, m);
             }
           }()),
           ...);
        },
        Fields<R>::fields);
  }

  static void write(json::Writer& w, const R& r) {
    w.begin_object();
    write_members(w, r);
    w.end_object();
  }
};

template <class R>
struct Lenient {
  R value;
};

template <Described R>
struct Codec<Lenient<R>> {
  static Built<Lenient<R>> read(json::Value v) {
    auto r = Codec<R>::read_lenient(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return Lenient<R>{std::move(*r)};
  }
  static void write(json::Writer& w, const Lenient<R>& x) { Codec<R>::write(w, x.value); }
};

// ---- internally tagged variants ---------------------------------------------

template <class T>
concept Tagged = requires(const T& x) {
  { Variants<T>::name } -> std::convertible_to<std::string_view>;
  { Variants<T>::tag } -> std::convertible_to<std::string_view>;
  Variants<T>::spellings;
  Variants<T>::alternatives(x);
  Variants<T>::from(std::declval<typename Variants<T>::Alternatives>());
};

template <Tagged T>
struct Codec<T> {
 private:
  using V = Variants<T>;
  using Alternatives = typename V::Alternatives;
  static constexpr std::size_t N = std::variant_size_v<Alternatives>;
  static_assert(N == V::spellings.size(), "one spelling per alternative");

  static std::string name() { return "internally tagged enum " + std::string(V::name); }

  template <std::size_t I>
  using Alternative = std::variant_alternative_t<I, Alternatives>;

  template <std::size_t I>
  static std::string variant_name() {
    return "struct variant " + std::string(V::name) + "::" + std::string(Fields<Alternative<I>>::name);
  }

  static std::string elements(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
  }

  static constexpr Unknown unknown_keys() {
    if constexpr (requires { V::unknown; }) return V::unknown;
    else return Unknown::Refuse;
  }

  static constexpr bool array_form() {
    if constexpr (requires { V::array_form; }) return V::array_form;
    else return true;
  }

  static Built<std::size_t> alternative_of(json::Value tag) {
    if (tag.kind() != json::Kind::String) return std::unexpected(invalid_type(tag, "variant identifier"));
    for (std::size_t i = 0; i < N; ++i)
      if (tag.string() == V::spellings[i]) return i;
    return std::unexpected(unknown_variant(tag, tag.string(), V::spellings));
  }

  // Builds alternative `index`, which `alternative_of` found below N, by
  // `read(index constant)`. Each step compares one index and the last alternative
  // takes what is left, so the value is built on every path and no slot is needed
  // that the optimiser would have to prove filled.
  template <std::size_t I = 0, class Read>
  static Built<T> build(std::size_t index, Read&& read) {
    if constexpr (I + 1 < N) {
      if (index != I) return build<I + 1>(index, std::forward<Read>(read));
    }
    assert(index == I);
    auto alternative = read(std::integral_constant<std::size_t, I>{});
    if (!alternative) return std::unexpected(std::move(alternative.error()));
    return V::from(Alternatives(std::in_place_index<I>, std::move(*alternative)));
  }

  static Built<T> read_object(json::Value v) {
    std::optional<std::size_t> tag_at;
    for (std::size_t j = 0; j < v.size(); ++j) {
      if (v.key(j) != V::tag) continue;
      if (tag_at) return std::unexpected(duplicate_field(v, j));
      tag_at = j;
    }
    if (!tag_at) return std::unexpected(missing_field(v, V::tag));
    auto index = alternative_of(v.member(*tag_at));
    if (!index) return std::unexpected(std::move(index.error()));
    return build(
        *index,
        [&](auto i) { return Codec<Alternative<decltype(i)::value>>::read_members(v, unknown_keys(), *tag_at); });
  }

  // The tag first, then the alternative's fields in table order.
  static Built<T> read_array(json::Value v) {
    if (v.size() == 0) return std::unexpected(invalid_length(v, 0, name()));
    auto index = alternative_of(v.element(0));
    if (!index) return std::unexpected(std::move(index.error()));
    return build(
        *index,
        [&](auto i) {
          using A = Codec<Alternative<decltype(i)::value>>;
          return A::read_elements(v, 1, variant_name<decltype(i)::value>() + " with " + elements(A::field_count),
                                  elements(A::field_count) + " in sequence");
        });
  }

 public:
  static Built<T> read(json::Value v) {
    if (v.kind() == json::Kind::Object) return read_object(v);
    if (array_form() && v.kind() == json::Kind::Array) return read_array(v);
    return std::unexpected(invalid_type(v, name()));
  }

  static void write(json::Writer& w, const T& x) {
    const auto& alternatives = V::alternatives(x);
    w.begin_object();
    w.key(V::tag);
    w.string(V::spellings[alternatives.index()]);
    std::visit([&](const auto& a) { Codec<std::remove_cvref_t<decltype(a)>>::write_members(w, a); },
               alternatives);
    w.end_object();
  }
};

// ---- shapes -----------------------------------------------------------------

// The object keys the reader of a value reads, so that a writer elsewhere (the web
// interface's argument records) can be held against them. A described record has one
// alternative, without a spelling; an internally tagged variant has its tag key and
// one alternative per spelling, whose keys leave the tag out. `shape_of<T>()` is null
// for a value read without keys (a scalar, an enumeration, a parsed string, a map);
// an optional, a list, a set or a lenient record has the shape of what it holds, and
// a type of its own codec the shape that codec names. A flattened member's keys stand
// in its place. The shape of a record that holds itself cannot be built: none is read
// as an argument.
struct Shape {
  struct Key {
    std::string_view key;
    bool required = false;         // left out, the value is refused
    const Shape* shape = nullptr;  // the keys of the key's own value, if it has any
  };
  struct Alternative {
    std::string_view spelling;  // the tag's value; empty for a described record
    std::vector<Key> keys;      // in table order
  };
  std::string_view tag;  // empty for a described record
  std::vector<Alternative> alternatives;
};

template <class T>
const Shape* shape_of();

namespace detail {
template <class T>
struct ShapeOf {
  static const Shape* get() {
    if constexpr (requires { Codec<T>::shape(); })
      return Codec<T>::shape();
    else
      return nullptr;
  }
};
template <class T>
struct ShapeOf<std::optional<T>> : ShapeOf<T> {};
template <class T>
struct ShapeOf<std::vector<T>> : ShapeOf<T> {};
template <class T>
struct ShapeOf<std::set<T>> : ShapeOf<T> {};
template <class R>
struct ShapeOf<Lenient<R>> : ShapeOf<R> {};

template <Described R>
std::vector<Shape::Key> keys_of() {
  std::vector<Shape::Key> keys;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           using F = std::remove_cvref_t<decltype(f)>;
           const Shape* shape = shape_of<typename F::member_type>();
           if constexpr (F::flattened) {
             const auto& inner = shape->alternatives.front().keys;
             keys.insert(keys.end(), inner.begin(), inner.end());
           } else {
             keys.push_back(Shape::Key{f.key, f.presence == Presence::Required, shape});
           }
         }()),
         ...);
      },
      Fields<R>::fields);
  return keys;
}

template <Described R>
struct ShapeOf<R> {
  static const Shape* get() {
    static const Shape shape{{}, {{{}, keys_of<R>()}}};
    return &shape;
  }
};

template <Tagged T>
struct ShapeOf<T> {
  static const Shape* get() {
    using V = Variants<T>;
    static const Shape shape = []<std::size_t... I>(std::index_sequence<I...>) {
      return Shape{V::tag,
                   {{V::spellings[I],
                     keys_of<std::variant_alternative_t<I, typename V::Alternatives>>()}...}};
    }
    (std::make_index_sequence<std::variant_size_v<typename V::Alternatives>>{});
    return &shape;
  }
};
}  // namespace detail

template <class T>
const Shape* shape_of() {
  return detail::ShapeOf<T>::get();
}

// ---- whole values ----------------------------------------------------------

template <class T>
std::string write(const T& value, json::Style style) {
  json::Writer w(style);
  Codec<T>::write(w, value);
  return w.take();
}

// No whitespace: for the web interface and for stored copies.
template <class T>
std::string compact(const T& value) {
  return write(value, json::Style::Compact);
}

// The compact form for a reader that needs Unicode text (the web interface): the
// first key or string that is not valid UTF-8 fails it, given back as it is.
template <class T>
std::expected<std::string, std::string> compact_unicode(const T& value) {
  json::Writer w(json::Style::Compact);
  Codec<T>::write(w, value);
  if (const auto& bad = w.first_non_utf8()) return std::unexpected(*bad);
  return w.take();
}

// Two-space indentation, no trailing newline: for documents written to files.
template <class T>
std::string pretty(const T& value) {
  return write(value, json::Style::Pretty);
}

}  // namespace qel::base::record
