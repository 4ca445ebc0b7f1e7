// Internally tagged variants and the lenient reading of stored records, read through
// the stored-value reader (members in document order, every failure with its
// position) and written back; and the shapes of the keys their readers read.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/base/decode.hpp"
#include "qel/distribution/error.hpp"

namespace qel::base {
namespace sample {

// The defaulted equality is needed by Order: comparing two variants compares the alternatives they
// hold, so each alternative must be comparable for the round-trip test to compile.
struct Move {
  std::string to;
  std::uint32_t steps = 0;
  bool operator==(const Move&) const = default;
};
struct Stop {
  std::string reason;
  bool operator==(const Stop&) const = default;
};
// Its single field may be absent and is not written when empty, so an order to wait can consist of
// the tag alone.
struct Wait {
  std::vector<std::string> notes;
  bool operator==(const Wait&) const = default;
};

// An order as an object tagged by "do": refusing keys it does not define.
struct Order {
  // The position of a type here selects its spelling in the Variants table: Move is "move", Stop
  // is "stop" and Wait is "wait". Adding or moving an alternative means changing that table too.
  std::variant<Move, Stop, Wait> what;
  bool operator==(const Order&) const = default;
};

// The same alternatives, other keys skipped and the array form refused.
struct Note {
  std::variant<Move, Stop> what;
};

// Its field table says nothing about unknown keys, so by itself this record refuses them. Wrapping
// it in record::Lenient changes that for one use and leaves the type as it is.
struct Stored {
  std::string name;
  std::uint32_t size = 0;
  std::vector<std::string> tags;
};

// A record that skips undefined keys in its object form and keeps its array form.
struct Open {
  std::string name;
  std::uint32_t size = 0;
};

// A variant with an alternative that has no fields.
struct Switch {
  // An empty struct still needs a field table, an empty one, so that it can be read and written
  // like the other alternative.
  struct On {};
  struct Off {
    std::string reason;
  };
  std::variant<On, Off> state;
};

// A written record that adds to a stored one: the stored one's keys in its place,
// then static text and a note of its own.
struct Listed {
  Stored stored;
  // A view does not own its characters, so the text behind it must outlive the Listed. The tests
  // give it string literals, which live for the whole program.
  std::string_view origin;
  std::optional<std::string> note;
};

// A value with a codec of its own whose object form is an `Open`'s.
struct Packed {
  std::string name;
};

// A record holding a variant, a list of records and a lenient record.
struct Plan {
  std::string name;
  std::optional<Order> first;
  std::vector<Open> opens;
  // The leniency is part of the member's type, so it covers this nested record and not Plan's own
  // keys.
  record::Lenient<Stored> stored;
};

}  // namespace sample

template <>
struct record::Fields<sample::Open> {
  static constexpr std::string_view name = "Open";
  // Applies to the object form. The array form ["n",1] has no keys to skip and is still held to
  // its two elements.
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::tuple{required("name", &sample::Open::name), required("size", &sample::Open::size)};
};
template <>
struct record::Fields<sample::Switch::On> {
  static constexpr std::string_view name = "On";
  // Deduces an empty tuple. A stray key next to the tag then gets "there are no fields" in place
  // of a list of expected names.
  static constexpr auto fields = std::tuple{};
};
template <>
struct record::Fields<sample::Switch::Off> {
  static constexpr std::string_view name = "Off";
  static constexpr auto fields = std::tuple{required("reason", &sample::Switch::Off::reason)};
};
template <>
struct record::Variants<sample::Switch> {
  static constexpr std::string_view name = "Switch";
  static constexpr std::string_view tag = "state";
  // The order must match the alternatives of state: index 0 is On, written "on", and index 1 is
  // Off, written "off".
  static constexpr std::array<std::string_view, 2> spellings{"on", "off"};
  using Alternatives = decltype(sample::Switch::state);
  // Returns a reference into the argument, so the result is usable only while that Switch exists.
  // Its counterpart below takes the variant by value and moves it into a new Switch.
  static const Alternatives& alternatives(const sample::Switch& s) { return s.state; }
  static sample::Switch from(Alternatives a) { return {std::move(a)}; }
};

template <>
struct record::Fields<sample::Move> {
  static constexpr std::string_view name = "Move";
  // In the array form of an order these follow the tag, so ["move","x",2] sets to before steps.
  static constexpr auto fields =
      std::tuple{required("to", &sample::Move::to), required("steps", &sample::Move::steps)};
};
template <>
struct record::Fields<sample::Stop> {
  static constexpr std::string_view name = "Stop";
  static constexpr auto fields = std::tuple{required("reason", &sample::Stop::reason)};
};
template <>
struct record::Fields<sample::Wait> {
  static constexpr std::string_view name = "Wait";
  // The two halves belong together: leaving out an empty list when writing is harmless because
  // reading treats the missing key as an empty list.
  static constexpr auto fields = std::tuple{defaulted("notes", &sample::Wait::notes, Emit::OmitIfEmpty)};
};

template <>
struct record::Variants<sample::Order> {
  // Messages name the variant with this text, as in "internally tagged enum Order", and join it to
  // the alternative's own name, as in "struct variant Order::Move".
  static constexpr std::string_view name = "Order";
  // None of the alternatives has a field called "do", so the key can stand beside their fields in
  // one object without a clash.
  static constexpr std::string_view tag = "do";
  static constexpr std::array<std::string_view, 3> spellings{"move", "stop", "wait"};
  using Alternatives = decltype(sample::Order::what);
  static const Alternatives& alternatives(const sample::Order& o) { return o.what; }
  static sample::Order from(Alternatives a) { return {std::move(a)}; }
};

template <>
struct record::Variants<sample::Note> {
  static constexpr std::string_view name = "Note";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> spellings{"move", "stop"};
  using Alternatives = decltype(sample::Note::what);
  // Skipping covers keys that the chosen alternative does not define. A stop that carries "to" is
  // accepted here, while the same key makes an Order fail; a defined key given twice is still an
  // error.
  static constexpr Unknown unknown = Unknown::Skip;
  // With this off, ["stop","r"] is refused as a sequence even though its contents would fit the
  // fields.
  static constexpr bool array_form = false;
  static const Alternatives& alternatives(const sample::Note& n) { return n.what; }
  static sample::Note from(Alternatives a) { return {std::move(a)}; }
};

template <>
struct record::Fields<sample::Stored> {
  using S = sample::Stored;
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields = std::tuple{required("name", &S::name), required("size", &S::size),
                                            defaulted("tags", &S::tags)};
};

template <>
struct record::Fields<sample::Listed> {
  using L = sample::Listed;
  static constexpr std::string_view name = "Listed";
  // The table serves writing and shapes. No test reads a Listed, and its origin could not keep
  // text that was read, being only a view.
  static constexpr bool write_only = true;
  // The flattened member has no key of its own. Its three keys come first because it is the first
  // entry, so moving it would move them all.
  static constexpr auto fields =
      std::tuple{flattened(&L::stored), required("origin", &L::origin), nullable("note", &L::note)};
};

template <>
struct record::Codec<sample::Packed> {
  // Builds a temporary Open with the name and a size of 0 and lets Open's writer do the rest, so
  // the output has a "size" key that Packed itself does not store.
  static void write(json::Writer& w, const sample::Packed& p) { Codec<sample::Open>::write(w, {p.name, 0}); }
  // Hands back Open's shape and not a copy of it; the last test compares the pointers.
  static const Shape* shape() { return shape_of<sample::Open>(); }
};

template <>
struct record::Fields<sample::Plan> {
  using P = sample::Plan;
  static constexpr std::string_view name = "Plan";
  // Between them the fields reach a nested shape in four ways: through an optional, through a
  // list, through the Lenient wrapper, and not at all for the plain string.
  static constexpr auto fields =
      std::tuple{required("name", &P::name), optional("first", &P::first),
                 defaulted("opens", &P::opens), required("stored", &P::stored)};
};

namespace {

using sample::Move;
using sample::Order;
using sample::Stop;
using sample::Wait;

// The written form of what was read, or the reader's whole message with position as
// the distribution library shows it.
template <class T>
std::string outcome(std::string_view text) {
  // An accepted text is written back in compact form, so one string shows the values, the defaults
  // filled in, the keys dropped and the order of the rest. A refused one yields the display text,
  // which begins with "distribution JSON: " and so cannot be mistaken for a record.
  auto r = decode::stored<T>(text);
  if (!r) return distribution::DistributionError(r.error()).display();
  return record::compact(*r);
}

struct Case {
  std::string_view input;
  std::string_view expected;  // the compact form read back, or the display text
};

// Takes a plain function pointer, so a test picks the type under test by naming an instance such
// as outcome<Order>. A failing row prints its input, and the rows after it still run.
void check(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const Case& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

// The positions show when a fault is noticed. A repeated or unknown key is reported at its own
// closing quote, a wrong value where that value ends, and a missing field at the closing brace,
// when no more keys can come: {"to":"x","steps":2} is 20 characters long and fails at column 20.
TEST(TaggedVariant, ObjectFormTakesTheTagAnywhereAndRefusesWhatTheVariantDoesNotDefine) {
  check(
      {
          {R"({"do":"move","to":"x","steps":2})", R"({"do":"move","to":"x","steps":2})"},
          {R"({"steps":2,"to":"x","do":"move"})", R"({"do":"move","to":"x","steps":2})"},
          {R"({"do":"stop","reason":"r"})", R"({"do":"stop","reason":"r"})"},
          {R"({"do":"wait"})", R"({"do":"wait"})"},
          {R"({"do":"wait","notes":["a"]})", R"({"do":"wait","notes":["a"]})"},
          {R"({"to":"x","steps":2})", "distribution JSON: missing field `do` at line 1 column 20"},
          {R"({"do":"move","do":"stop","reason":"r"})",
           "distribution JSON: duplicate field `do` at line 1 column 17"},
          {R"({"do":5,"reason":"r"})",
           "distribution JSON: invalid type: integer `5`, expected variant identifier at line 1 column 7"},
          {R"({"do":"jump"})",
           "distribution JSON: unknown variant `jump`, expected one of `move`, `stop`, `wait` at line 1 "
           "column 12"},
          {R"({"do":"stop","reason":"r","to":"x"})",
           "distribution JSON: unknown field `to`, expected `reason` at line 1 column 30"},
          {R"({"do":"move","to":"x"})", "distribution JSON: missing field `steps` at line 1 column 22"},
          {R"({"do":"move","to":"x","to":"y","steps":1})",
           "distribution JSON: duplicate field `to` at line 1 column 26"},
          {R"({"do":"move","to":"x","steps":-1})",
           "distribution JSON: invalid value: integer `-1`, expected u32 at line 1 column 32"},
          {R"("move")",
           "distribution JSON: invalid type: string \"move\", expected internally tagged enum Order at line "
           "1 column 6"},
          {"null", "distribution JSON: invalid type: unit value, expected internally tagged enum Order at line "
                   "1 column 4"},
      },
      outcome<Order>);
}

// Once the tag is known, lengths count the fields without it: ["move","x"] is "invalid length 1"
// against 2 elements, and ["stop","r","s"] is length 2 against 1. An empty array has no tag to go
// by, so its message names the whole variant.
TEST(TaggedVariant, ArrayFormHoldsTheTagThenTheFieldsInOrder) {
  check(
      {
          {R"(["move","x",2])", R"({"do":"move","to":"x","steps":2})"},
          {R"(["wait"])", R"({"do":"wait"})"},
          {"[]", "distribution JSON: invalid length 0, expected internally tagged enum Order at line 1 column 2"},
          {R"(["move","x"])",
           "distribution JSON: invalid length 1, expected struct variant Order::Move with 2 elements at line 1 "
           "column 12"},
          {R"(["stop","r","s"])",
           "distribution JSON: invalid length 2, expected 1 element in sequence at line 1 column 16"},
          {R"(["move","x",2,3])",
           "distribution JSON: invalid length 3, expected 2 elements in sequence at line 1 column 16"},
          {R"([1,"x",2])",
           "distribution JSON: invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      },
      outcome<Order>);
}

// The skipped values are an object with an array inside and a null, so skipping has to pass over
// nested content. In the second row the unknown key even comes before the tag, when the
// alternative is not yet known.
TEST(TaggedVariant, ALenientVariantSkipsOtherKeysAndRefusesTheArrayForm) {
  check(
      {
          {R"({"kind":"stop","reason":"r","to":{"any":[1]}})", R"({"kind":"stop","reason":"r"})"},
          {R"({"later":null,"kind":"move","steps":1,"to":"x"})", R"({"kind":"move","to":"x","steps":1})"},
          {R"({"kind":"stop","reason":"r","reason":"s"})",
           "distribution JSON: duplicate field `reason` at line 1 column 36"},
          {R"({"kind":"stop"})", "distribution JSON: missing field `reason` at line 1 column 15"},
          {R"(["stop","r"])",
           "distribution JSON: invalid type: sequence, expected internally tagged enum Note at line 1 column 12"},
      },
      outcome<sample::Note>);
}

TEST(TaggedVariant, WritingPutsTheTagFirstThenTheFieldsByTheirPolicies) {
  EXPECT_EQ(record::compact(Order{Move{"x", 2}}), R"({"do":"move","to":"x","steps":2})");
  // With an empty notes list nothing is left to write after the tag.
  EXPECT_EQ(record::compact(Order{Wait{}}), R"({"do":"wait"})");
  EXPECT_EQ(record::pretty(Order{Stop{"r"}}), "{\n  \"do\": \"stop\",\n  \"reason\": \"r\"\n}");
  const Order order{Move{"somewhere", 7}};
  // Compares values and not text, through the equality operators above. If the reading failed,
  // value() would throw and the test would fail.
  EXPECT_EQ(decode::stored<Order>(record::compact(order)).value(), order);
}

// Repeats are judged by whether the record defines the key: "x" twice is skipped twice, but "name"
// twice fails at the second one, column 18. A skipped key does not count towards the required
// ones. Unlike Open below, the Lenient wrapper also refuses the array form.
TEST(Lenient, TheObjectFormSkipsUndefinedKeysWhateverTheirValue) {
  check(
      {
          {R"({"name":"n","size":1})", R"({"name":"n","size":1,"tags":[]})"},
          {R"({"later":{"deep":[1,{"x":null}]},"size":1,"name":"n","more":true})",
           R"({"name":"n","size":1,"tags":[]})"},
          {R"({"x":1,"x":2,"name":"n","size":1})", R"({"name":"n","size":1,"tags":[]})"},
          {R"({"name":"n","name":"m","size":1})", "distribution JSON: duplicate field `name` at line 1 column 18"},
          {R"({"later":1,"size":1})", "distribution JSON: missing field `name` at line 1 column 20"},
          {R"({"name":"n","size":"1"})",
           "distribution JSON: invalid type: string \"1\", expected u32 at line 1 column 22"},
          {R"(["n",1])", "distribution JSON: invalid type: sequence, expected struct Stored at line 1 column 7"},
      },
      outcome<record::Lenient<sample::Stored>>);
  // The strict reading of the same record still refuses an undefined key.
  EXPECT_EQ(outcome<sample::Stored>(R"({"name":"n","size":1,"later":1})"),
            "distribution JSON: unknown field `later`, expected one of `name`, `size`, `tags` at line 1 column "
            "28");
}

// The array ["n"] is too short and fails at its closing bracket, column 5, so tolerance for extra
// keys does not extend to missing elements.
TEST(Open, TheObjectFormSkipsUndefinedKeysAndTheArrayFormStays) {
  check(
      {
          {R"({"name":"n","size":1,"later":{"x":[1]}})", R"({"name":"n","size":1})"},
          {R"(["n",1])", R"({"name":"n","size":1})"},
          {R"(["n"])", "distribution JSON: invalid length 1, expected struct Open with 2 elements at line 1 column 5"},
          {R"({"later":1,"size":1})", "distribution JSON: missing field `name` at line 1 column 20"},
          {R"("n")", "distribution JSON: invalid type: string \"n\", expected struct Open at line 1 column 3"},
      },
      outcome<sample::Open>);
}

// The tag alone is a complete value in both forms. The unknown-key row uses "reason", which the
// other alternative defines, and shows that keys are checked against the chosen alternative and
// not against the whole variant.
TEST(TaggedVariant, AnAlternativeWithoutFieldsReadsAndWritesItsTagAlone) {
  check(
      {
          {R"({"state":"on"})", R"({"state":"on"})"},
          {R"(["on"])", R"({"state":"on"})"},
          {R"({"state":"off","reason":"r"})", R"({"state":"off","reason":"r"})"},
          {R"({"state":"on","reason":"r"})",
           "distribution JSON: unknown field `reason`, there are no fields at line 1 column 22"},
      },
      outcome<sample::Switch>);
}

// A shape as one line: `{key! ...}` for a record (a required key marked "!"), with
// `[tag: spelling{...} ...]` for a variant, each key followed by its value's shape.
std::string outline(const record::Shape* shape) {
  // A value without keys has a null shape and adds nothing, which is also where the recursion
  // ends.
  if (!shape) return "";
  std::string out;
  // An empty tag marks a plain record. Its keys sit in the alternatives list too, so the loop
  // below serves both, and the brackets and spellings are added for a variant alone.
  if (!shape->tag.empty()) out.append("[").append(shape->tag).append(":");
  for (const auto& alternative : shape->alternatives) {
    if (!shape->tag.empty()) out.append(" ").append(alternative.spelling);
    out += "{";
    for (std::size_t i = 0; i < alternative.keys.size(); ++i) {
      const auto& key = alternative.keys[i];
      // The space goes before each key but the first. For Stored this builds "{name! size! tags}":
      // two required keys, then a defaulted one without the mark, none of them with a nested
      // shape.
      out.append(i ? " " : "").append(key.key).append(key.required ? "!" : "").append(outline(key.shape));
    }
    out += "}";
  }
  return shape->tag.empty() ? out : out + "]";
}

TEST(Shape, ListsTheKeysEachReaderReadsNestedRecordsAndAlternativesIncluded) {
  // The optional, the list and the Lenient wrapper leave no mark of their own: what shows is the
  // shape of the type inside. Only stored among the three nested members is required and has the
  // "!".
  EXPECT_EQ(outline(record::shape_of<sample::Plan>()),
            "{name! first[do: move{to! steps!} stop{reason!} wait{notes}] opens{name! size!} "
            "stored!{name! size! tags}}");
  EXPECT_EQ(outline(record::shape_of<sample::Switch>()), "[state: on{} off{reason!}]");
  // One shape per type, whatever holds it; a value without keys has none.
  EXPECT_EQ(record::shape_of<std::optional<std::vector<sample::Open>>>(),
            record::shape_of<sample::Open>());
  EXPECT_EQ(record::shape_of<std::string>(), nullptr);
  // The keys of a map are data and not fixed by its type, so it has no shape even though its
  // values are records that do.
  EXPECT_EQ((record::shape_of<std::map<std::string, sample::Open>>()), nullptr);
  EXPECT_EQ(record::shape_of<std::uint32_t>(), nullptr);
}

// The stored record's keys stand in the written one's place, in its writing and in
// its shape, between the keys around it.
TEST(Shape, AFlattenedMemberGivesItsKeysInItsPlace) {
  const sample::Listed plain{{"a", 2, {"t"}}, "static text", std::nullopt};
  EXPECT_EQ(record::compact(plain), R"({"name":"a","size":2,"tags":["t"],"origin":"static text","note":null})");
  // Empty values in the flattened part and an empty origin are still written; neither field has a
  // policy that leaves it out.
  const sample::Listed noted{{"b", 0, {}}, "", "n"};
  EXPECT_EQ(record::compact(noted), R"({"name":"b","size":0,"tags":[],"origin":"","note":"n"})");
  // The note has no "!" because its key may be absent in a document, although writing puts it
  // there even when empty.
  EXPECT_EQ(outline(record::shape_of<sample::Listed>()), "{name! size! tags origin! note}");
}

TEST(Shape, ACodecOfItsOwnNamesTheShapeOfItsObjectForm) {
  // The size in the output comes from the codec's fixed 0, as Packed has no such member.
  EXPECT_EQ(record::compact(sample::Packed{"p"}), R"({"name":"p","size":0})");
  EXPECT_EQ(record::shape_of<sample::Packed>(), record::shape_of<sample::Open>());
  // The list passes on its element's shape, and that element passes on Open's, so two steps of
  // delegation still end at the same object.
  EXPECT_EQ(record::shape_of<std::vector<sample::Packed>>(), record::shape_of<sample::Open>());
}

}  // namespace
}  // namespace qel::base
