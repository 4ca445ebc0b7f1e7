// ModuleError: the one shape of an error that wraps the errors of others, for every
// library.
//
// A module error holds one value out of a fixed list of alternatives: the error of
// another module, shown unchanged, a wrapped error shown after a text of the module's
// own (`Wrapped`), or a small struct of the module with `display` (and `source` where
// it has a cause). Everything a caller asks of it comes from the value held, by one
// visitor:
// - `display()`: the value's display text;
// - `source()`: the value's own `source()`, or none for a value without one;
// - `debug()`, where every alternative has one: the value's own `debug()`, after the
//   name the list gives it (below) in parentheses.
//
// Wrapping an error that already exists is a conversion, never a named factory: a
// module error converts implicitly from each alternative it lists, and from the error
// an alternative holds as its cause (a `Wrapped`, or a struct of the module that
// names it as `wrapped_error`) when no other alternative lists or holds that type,
// and from nothing else. So `return std::unexpected(error)` wraps another module's
// error wherever the return type lists it, a wrapping the module does not list does
// not compile, and adding one is one entry in the list. Where two alternatives hold
// values of one type, each is given a struct of its own (a `Wrapped` with its own
// name), and the caller names the one it means. Named factories are left for the
// module's own values built from raw parts (a message, a code).
//
// An error that spreads (`static constexpr bool spreads = true`, such as the
// foundation's `Error`) converts into a module error that takes each of its values,
// listed or held as above: its value arrives as itself, in the alternative that takes
// it, and never as the spreading error. A module that does not take one of them does
// not convert it, so a failure is never turned into another kind on the way.
//
// An alternative listed as `Of<Kind::X, T>` (or `Of<Kind::X, T, "X">`, which also
// names it in the debug form) is the `T` of kind `Kind::X`: a module
// error whose alternatives all name their kind answers `kind()` for the value held,
// and the compiler refuses two alternatives of one kind, so no list is kept in step
// with an enumeration by hand.
//
// Values are plain and copyable; nothing is thrown.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel::base {

// A fixed text given as a template argument, such as the prefix of a failure.
template <std::size_t N>
struct Label {
  char text[N]{};
  constexpr Label(const char (&value)[N]) { std::copy_n(value, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The alternative `T` of a module error, of kind `K`, named `name` in its debug form.
template <auto K, class T, Label name = "">
struct Of {};

// An error of another module after a text of the module's own: `prefix` followed by
// the wrapped error's display, which is also the cause; its debug form is `name`
// followed by the wrapped error's in parentheses.
template <Label name, Label prefix, class E>
struct Wrapped {
  using wrapped_error = E;
  E error;
  std::string display() const { return std::string(prefix.view()) + error.display(); }
  std::optional<std::string> source() const { return error.display(); }
  std::string debug() const { return std::string(name.view()) + "(" + error.debug() + ")"; }
  bool operator==(const Wrapped&) const = default;
};

namespace detail {

template <class A>
struct alternative {
  using type = A;
  static constexpr bool has_kind = false;
  static constexpr std::string_view name{};
};
template <auto K, class T, Label N>
struct alternative<Of<K, T, N>> {
  using type = T;
  static constexpr bool has_kind = true;
  static constexpr auto kind = K;
  static constexpr std::string_view name = N.view();
};

template <class T>
concept has_debug = requires(const T& value) { value.debug(); };

// The error an alternative holds as its cause, or void.
template <class T>
struct held_error {
  using type = void;
};
template <class T>
  requires requires { typename T::wrapped_error; }
struct held_error<T> {
  using type = typename T::wrapped_error;
};

// The position of the one alternative that holds a `T` as its cause, or `sizeof...(A)`
// when none or several do, or when an alternative is a `T` itself.
template <class T, class... A>
constexpr std::size_t holder_index() {
  constexpr bool listed[] = {std::same_as<T, typename alternative<A>::type>...};
  constexpr bool holds[] = {std::same_as<T, typename held_error<typename alternative<A>::type>::type>...};
  std::size_t found = sizeof...(A);
  for (std::size_t i = 0; i < sizeof...(A); ++i) {
    if (listed[i]) return sizeof...(A);
    if (holds[i]) {
      if (found != sizeof...(A)) return sizeof...(A);
      found = i;
    }
  }
  return found;
}

// True when a module error of the alternatives `A` takes a `V`: listed, or held by one.
template <class V, class... A>
constexpr bool takes() {
  return (std::same_as<V, typename alternative<A>::type> || ...) ||
         holder_index<V, A...>() < sizeof...(A);
}

template <class Values, class... A>
struct takes_all : std::false_type {};
template <class... V, class... A>
struct takes_all<std::tuple<V...>, A...> : std::bool_constant<(takes<V, A...>() && ...)> {};

// An error that spreads into a module error of the alternatives `A`, which it is not
// one of.
template <class T, class... A>
concept spreads_into = requires {
  requires T::spreads;
  typename T::values;
} && !(std::same_as<T, typename alternative<A>::type> || ...) && takes_all<typename T::values, A...>::value;

// False when two alternatives name one kind.
template <class... A>
constexpr bool kinds_distinct() {
  if constexpr ((alternative<A>::has_kind && ...)) {
    constexpr std::size_t kinds[] = {static_cast<std::size_t>(alternative<A>::kind)...};
    for (std::size_t i = 0; i < sizeof...(A); ++i)
      for (std::size_t j = i + 1; j < sizeof...(A); ++j)
        if (kinds[i] == kinds[j]) return false;
  }
  return true;
}

}  // namespace detail

template <class... A>
class ModuleError {
  static constexpr bool kinded = (detail::alternative<A>::has_kind && ...);
  static_assert(detail::kinds_distinct<A...>(), "two alternatives of one kind");

 public:
  // The values an alternative holds, in the order of the list.
  using values = std::tuple<typename detail::alternative<A>::type...>;

  template <class T>
    requires(std::same_as<std::remove_cvref_t<T>, typename detail::alternative<A>::type> || ...)
  ModuleError(T&& value) : value_(std::forward<T>(value)) {}
  // The error the one alternative that holds it wraps.
  template <class T, std::size_t I = detail::holder_index<std::remove_cvref_t<T>, A...>()>
    requires(I < sizeof...(A))
  ModuleError(T&& error)
      : value_(std::in_place_index<I>,
               std::variant_alternative_t<I, std::variant<typename detail::alternative<A>::type...>>{
                   std::forward<T>(error)}) {}
  // The value of an error that spreads, as the alternative that takes it.
  template <class T>
    requires(detail::spreads_into<T, A...> && !std::derived_from<T, ModuleError>)
  ModuleError(const T& error) : ModuleError(error.visit([](const auto& value) { return ModuleError(value); })) {}

  // The position of the value held in the list of alternatives.
  std::size_t index() const { return value_.index(); }
  // The kind of the value held, for a list whose alternatives all name theirs.
  auto kind() const
    requires kinded
  {
    using Kind = std::remove_const_t<decltype(detail::alternative<std::tuple_element_t<0, std::tuple<A...>>>::kind)>;
    constexpr Kind kinds[] = {detail::alternative<A>::kind...};
    return kinds[value_.index()];
  }
  // The value held when it is a `T`, else null.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), value_);
  }

  std::string display() const {
    return visit([](const auto& value) -> std::string { return value.display(); });
  }
  std::optional<std::string> source() const {
    return visit([](const auto& value) -> std::optional<std::string> {
      if constexpr (requires { value.source(); })
        return value.source();
      else
        return std::nullopt;
    });
  }
  // The name the list gives the value held (`Of`), or an empty text.
  std::string_view name() const {
    constexpr std::string_view names[] = {detail::alternative<A>::name...};
    return names[value_.index()];
  }
  // The value's own debug form, after its name and in parentheses where the list
  // names it.
  std::string debug() const
    requires(detail::has_debug<typename detail::alternative<A>::type> && ...)
  {
    return named(visit([](const auto& value) -> std::string { return value.debug(); }));
  }
  // `text` after the name of the value held and in parentheses, or alone where the
  // list names it not: the debug form, for a module that shows another text in it.
  std::string named(std::string_view text) const {
    if (name().empty()) return std::string(text);
    return std::string(name()) + "(" + std::string(text) + ")";
  }

  bool operator==(const ModuleError&) const = default;

 private:
  std::variant<typename detail::alternative<A>::type...> value_;
};

}  // namespace qel::base
