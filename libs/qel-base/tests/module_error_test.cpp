// The wrapping error every library builds its errors on: what it shows comes from the
// value held, and the kind of each alternative is named beside it.
#include "qel/base/module_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace qel::base {
namespace {

// An error of a lower module, with a cause of its own.
struct Lower {
  std::string text;
  std::string display() const { return "lower: " + text; }
  std::optional<std::string> source() const { return text; }
  std::string debug() const { return "Lower(" + text + ")"; }
  bool operator==(const Lower&) const = default;
};

// A refusal of the module's own, without a cause.
struct Refused {
  std::string text;
  std::string display() const { return text; }
  std::string debug() const { return "Refused"; }
  bool operator==(const Refused&) const = default;
};

// The kinds are listed in another order than the alternatives: each alternative
// names its own, so the order of neither list matters.
enum class Kind : std::uint8_t { Refused, Plain, Wrapped };

using Kinded = ModuleError<Of<Kind::Plain, Lower>, Of<Kind::Wrapped, Wrapped<"Wrapped", "upper failed: ", Lower>>,
                           Of<Kind::Refused, Refused>>;
using Untagged = ModuleError<Lower, Refused>;

// Only what is listed converts, and only a list whose alternatives all name their kind
// answers one.
static_assert(std::is_convertible_v<Lower, Kinded>);
static_assert(std::is_convertible_v<Refused, Kinded>);
static_assert(!std::is_convertible_v<std::string, Kinded>);
template <class E>
concept answers_kind = requires(const E& e) { e.kind(); };
static_assert(answers_kind<Kinded>);
static_assert(!answers_kind<Untagged>);

// The error a `Wrapped` alternative holds converts into it when no other alternative
// lists or holds that type; where two could take it, the caller names the one it means.
struct Other {
  std::string text;
  std::string display() const { return "other: " + text; }
  std::string debug() const { return "Other"; }
  bool operator==(const Other&) const = default;
};
using Wrapping = ModuleError<Wrapped<"Lower", "lower failed: ", Lower>, Wrapped<"First", "first: ", Other>,
                             Wrapped<"Second", "second: ", Other>, Refused>;
static_assert(std::is_convertible_v<Lower, Wrapping>);
static_assert(!std::is_convertible_v<Other, Wrapping>);
static_assert(std::is_convertible_v<Wrapped<"Second", "second: ", Other>, Wrapping>);
// A type listed itself is held as it is, never wrapped.
static_assert(std::is_convertible_v<Lower, Kinded>);

TEST(BaseModuleError, TheErrorAWrappedAlternativeHoldsConvertsIntoIt) {
  const Wrapping wrapped = Lower{"disk"};
  EXPECT_EQ(wrapped.index(), 0u);
  EXPECT_EQ(wrapped.display(), "lower failed: lower: disk");
  EXPECT_EQ(wrapped.source(), "lower: disk");
  EXPECT_EQ(wrapped.debug(), "Lower(Lower(disk))");
  const Wrapping second = Wrapped<"Second", "second: ", Other>{Other{"x"}};
  EXPECT_EQ(second.index(), 2u);
  EXPECT_EQ(second.display(), "second: other: x");
  const Kinded plain = Lower{"disk"};
  EXPECT_EQ(plain.kind(), Kind::Plain);
}

TEST(BaseModuleError, TheKindIsTheOneItsAlternativeNames) {
  const Kinded plain = Lower{"disk"};
  const Kinded wrapped = Wrapped<"Wrapped", "upper failed: ", Lower>{Lower{"disk"}};
  const Kinded refused = Refused{"no"};
  EXPECT_EQ(plain.kind(), Kind::Plain);
  EXPECT_EQ(wrapped.kind(), Kind::Wrapped);
  EXPECT_EQ(refused.kind(), Kind::Refused);
  EXPECT_EQ(refused.index(), 2u);
  EXPECT_NE(plain, wrapped);
}

TEST(BaseModuleError, DisplaySourceAndDebugComeFromTheValueHeld) {
  struct Case {
    Kinded error;
    const char* display;
    std::optional<std::string> source;
    const char* debug;
  } cases[] = {
      // Another module's error is shown unchanged, its own cause kept.
      {Lower{"disk"}, "lower: disk", "disk", "Lower(disk)"},
      // A wrapped one after the module's text, and the wrapped error is the cause.
      {Wrapped<"Wrapped", "upper failed: ", Lower>{Lower{"disk"}}, "upper failed: lower: disk", "lower: disk",
       "Wrapped(Lower(disk))"},
      // A value without a cause has none.
      {Refused{"no"}, "no", std::nullopt, "Refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.source(), c.source);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  const Kinded held = Lower{"disk"};
  ASSERT_NE(held.get<Lower>(), nullptr);
  EXPECT_EQ(held.get<Lower>()->text, "disk");
  EXPECT_EQ(held.get<Refused>(), nullptr);
}

}  // namespace
}  // namespace qel::base
