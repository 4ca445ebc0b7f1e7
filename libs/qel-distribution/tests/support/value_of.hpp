// Test support: the value of a result a test needs to go on, and the text of one that
// must fail. A failure throws with
// the error's own display text, which fails the calling test with that text instead
// of crashing it on a dereference. Header only, so that test families that link no
// test support can use it too.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace qel::distribution::testing {

template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.display(); }) {
    return std::string(error.display());
  } else {
    return std::string(display(error));
  }
}

template <class T, class E>
T value_of(std::expected<T, E> result) {
  if (!result) throw std::runtime_error("unexpected failure: " + error_text(result.error()));
  return std::move(*result);
}

// A result's failure as its display text, or "(success)", for comparing with the
// text a failure must have.
std::string display(const auto& result) { return result ? std::string("(success)") : result.error().display(); }

}  // namespace qel::distribution::testing
