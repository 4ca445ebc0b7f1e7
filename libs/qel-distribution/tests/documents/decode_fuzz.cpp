// Fuzzes the strict reader and record building over a record with every kind of
// field, the documents built on them (build manifest, catalog,
// content package, release manifest, installation marker) and
// the reader of stored values. Whatever is accepted must write back in both forms
// and read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/documents/model/target.hpp"

namespace fuzz {

using namespace qel::distribution;

// The spellings table below gives texts without naming enumerators, so position is the only link
// between them: Debug, Dev and Shipping must stay in the order "debug", "dev", "shipping".
enum class Mode : std::uint8_t { Debug, Dev, Shipping };

class Label {
 public:
  // Accepts 1 to 16 bytes, counted by string_view::size and not by characters: nine two-byte
  // letters make 18 bytes and are refused. The refusal repeats the whole text.
  static std::expected<Label, DistributionError> parse(std::string_view text) {
    if (text.empty() || text.size() > 16)
      return std::unexpected(invalid("invalid label: " + std::string(text)));
    return Label(std::string(text));
  }
  std::string to_string() const { return text_; }

 private:
  // Private, so code outside must go through parse. With no default constructor here, Everything
  // cannot be default-constructed either, and the record builder has to work without starting from
  // an empty value.
  explicit Label(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct Everything {
  std::uint32_t schema_version = 0;
  Mode mode = Mode::Debug;
  bool dirty = false;
  std::int64_t offset = 0;
  std::string name;
  Label label;
  model::Target target;
  std::vector<model::FileEntry> files;
  std::set<std::string> tags;
  std::map<std::string, model::Archive> archives;
  std::vector<std::string> notes;
  std::vector<std::uint64_t> extra;
  std::optional<bool> flag;
  std::optional<Label> alias;
};

}  // namespace fuzz

template <>
struct qel::base::record::Spellings<fuzz::Mode> {
  static constexpr std::array<std::string_view, 3> values{"debug", "dev", "shipping"};
};

template <>
struct qel::base::record::Fields<fuzz::Everything> {
  using E = fuzz::Everything;
  static constexpr std::string_view name = "Everything";
  // Each entry ties a document key to a member, so a new member needs an entry here to take part
  // in the fuzzing. notes and extra are both defaulted lists and differ in the emit flag, which
  // sends both ways of writing an empty list through the round trip.
  static constexpr auto fields = std::tuple{required("schema_version", &E::schema_version),
                                            required("mode", &E::mode),
                                            required("dirty", &E::dirty),
                                            required("offset", &E::offset),
                                            required("name", &E::name),
                                            required("label", &E::label),
                                            required("target", &E::target),
                                            required("files", &E::files),
                                            required("tags", &E::tags),
                                            required("archives", &E::archives),
                                            defaulted("notes", &E::notes),
                                            defaulted("extra", &E::extra, Emit::OmitIfEmpty),
                                            optional("flag", &E::flag),
                                            optional("alias", &E::alias)};
};

namespace {

using namespace qel::distribution;

// A document that a parse operation accepted is accepted again from its own output.
template <auto Parse, class T>
void reparse(const T& value) {
  // The compact text is the reference. The second parse reads the pretty text and is compacted
  // again, so one call covers both forms, and comparing bytes needs no equality operator on T.
  const std::string compact = qel::base::record::compact(value);
  auto again = Parse(qel::base::record::pretty(value));
  if (!again || qel::base::record::compact(*again) != compact) std::abort();
}

template <class T>
void round_trip(const T& value) {
  // Unlike reparse, this goes straight to the decoder and reads both written forms. The limit is
  // UINT64_MAX because indentation can make the output longer than the input, and a size refusal
  // here would abort for the wrong reason.
  const std::string compact = qel::base::record::compact(value);
  const std::string pretty = qel::base::record::pretty(value);
  auto again = qel::base::decode::decode<T>(compact, UINT64_MAX);
  auto from_pretty = qel::base::decode::decode<T>(pretty, UINT64_MAX);
  if (!again || !from_pretty) std::abort();
  if (qel::base::record::compact(*again) != compact ||
      qel::base::record::compact(*from_pretty) != compact)
    std::abort();
}

}  // namespace

// Offers the same bytes to every reader in turn. A refusal is a normal outcome and the next reader
// still runs; a broken rule calls abort, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The limit is 1 << 20, or 1048576 bytes, for this first reader; the parse operations further
  // down are given none here.
  if (auto r = qel::base::decode::decode<fuzz::Everything>(text, 1 << 20)) {
    round_trip(*r);
  } else if (r.error().display().empty()) {
    // A refused input must still explain itself, so an empty display text counts as a failure.
    std::abort();
  }
  if (auto build = validation::parse_build(text)) reparse<validation::parse_build>(*build);
  // The matching call discards its result: it runs the selection and ordering over whatever
  // versions the accepted catalog holds, to catch crashes.
  if (auto catalog = validation::parse_catalog(text)) {
    reparse<validation::parse_catalog>(*catalog);
    (void)catalog->matching(model::Platform::Linux, model::Architecture::X86_64,
                            model::Configuration::Shipping);
  }
  if (auto package = content::parse_content_package(text))
    reparse<content::parse_content_package>(*package);
  if (auto release = validation::parse_release(text)) {
    reparse<validation::parse_release>(*release);
    // A valid release always plans its default selection.
    if (!release->plan(release->default_components)) std::abort();
  }
  if (auto installation = validation::parse_installation(text))
    reparse<validation::parse_installation>(*installation);
  // Stored values have their own reader, which takes no limit in this call. The check compares the
  // decoded vectors themselves, not their text.
  if (auto targets = qel::base::decode::stored<std::vector<model::Target>>(text)) {
    auto again = qel::base::decode::stored<std::vector<model::Target>>(qel::base::record::compact(*targets));
    if (!again || *again != *targets) std::abort();
  }
  return 0;
}
