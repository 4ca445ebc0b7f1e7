/*
 * Turns repository sources, preferences and saved repositories into compact JSON and back. A
 * source is an object whose "kind" decides which other member it has, so its codec is written by
 * hand. A saved repository is nested in memory but flat in storage, so its codec goes through
 * SavedFields and the field table for it. The functions at the end are the entry points and reach
 * the codecs by type.
 */
#include "qel/core/base/repository_preferences.hpp"

#include "qel/core/base/lenient_record.hpp"
#include "qel/distribution/base/decode.hpp"

namespace qel::core::repository_preferences {

namespace {

// The flat stored form of a saved repository.
struct SavedFields {
  RepositorySource source;
  std::string trusted_root;
  Channel channel = Channel::Stable;
  std::string root_identity;
};

}  // namespace

}  // namespace qel::core::repository_preferences

namespace qel::distribution::record {

template <>
struct Fields<core::repository_preferences::SavedFields> {
  using R = core::repository_preferences::SavedFields;
  static constexpr std::string_view name = "SavedRepository";
  // These names are the stored JSON keys: a renamed one no longer matches the records already
  // written.
  static constexpr auto fields =
      std::tuple{required("source", &R::source), required("trusted_root", &R::trusted_root),
                 required("channel", &R::channel), required("root_identity", &R::root_identity)};
};

using core::repository_preferences::RepositorySource;

// Accepts {"kind":"local","path":"/srv/r"} or an object of kind "https" with a "url". The first
// pass finds the tag and the second reads the location, because the tag may stand after the member
// whose name it decides.
Built<RepositorySource> Codec<RepositorySource>::read(json::Value v) {
  static constexpr std::array<std::string_view, 2> kinds{"local", "https"};
  if (v.kind() != json::Kind::Object) return std::unexpected(detail::invalid_type(v, "internally tagged enum RepositorySource"));
  std::optional<std::size_t> kind_at;
  // Runs on after a hit, so that a second "kind" is refused instead of ignored.
  for (std::size_t j = 0; j < v.size(); ++j) {
    if (v.key(j) != "kind") continue;
    if (kind_at) return std::unexpected(detail::duplicate_field(v, j));
    kind_at = j;
  }
  if (!kind_at) return std::unexpected(detail::missing_field(v, "kind"));
  const json::Value tag = v.member(*kind_at);
  if (tag.kind() != json::Kind::String) return std::unexpected(detail::invalid_type(tag, "variant identifier"));
  RepositorySource source;
  if (tag.string() == kinds[0]) source.kind = RepositorySource::Kind::Local;
  else if (tag.string() == kinds[1]) source.kind = RepositorySource::Kind::Https;
  else return std::unexpected(detail::unknown_variant(tag, tag.string(), kinds));

  // The one member allowed beside the tag. It is an array because the error for an unknown field
  // takes the list of accepted names.
  const std::array<std::string_view, 1> field{source.kind == RepositorySource::Kind::Local ? "path" : "url"};
  bool seen = false;
  for (std::size_t j = 0; j < v.size(); ++j) {
    if (j == *kind_at) continue;
    if (v.key(j) != field[0]) return std::unexpected(detail::unknown_field(v, j, field));
    if (seen) return std::unexpected(detail::duplicate_field(v, j));
    seen = true;
    auto location = Codec<std::string>::read(v.member(j));
    if (!location) return std::unexpected(std::move(location.error()));
    source.location = std::move(*location);
  }
  // Tested after the loop, so {"kind":"local","url":"x"} is reported as the unknown field "url"
  // and not as a missing "path".
  if (!seen) return std::unexpected(detail::missing_field(v, field[0]));
  v.release();
  return source;
}

// Must use the same tags and keys as read(), which refuses any other member; change both together.
void Codec<RepositorySource>::write(json::Writer& w, const RepositorySource& source) {
  const bool local = source.kind == RepositorySource::Kind::Local;
  w.begin_object();
  w.key("kind");
  w.string(local ? "local" : "https");
  w.key(local ? "path" : "url");
  w.string(source.location);
  w.end_object();
}

using core::repository_preferences::SavedFields;
using core::repository_preferences::SavedRepository;

// The inner braces rebuild the preferences from three of the flat fields; the root identity stays
// beside them.
Built<SavedRepository> Codec<SavedRepository>::read(json::Value v) {
  auto fields = core::record_support::read_lenient<SavedFields>(v);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return SavedRepository{{std::move(fields->source), std::move(fields->trusted_root), fields->channel},
                         std::move(fields->root_identity)};
}

// Copies the nested value into the flat form, so that the field table alone decides the keys for
// writing.
void Codec<SavedRepository>::write(json::Writer& w, const SavedRepository& saved) {
  Codec<SavedFields>::write(w, SavedFields{saved.preferences.source, saved.preferences.trusted_root,
                                           saved.preferences.channel, saved.root_identity});
}

}  // namespace qel::distribution::record

namespace qel::core::repository_preferences {

namespace record = distribution::record;
namespace decode = distribution::decode;

// The overload decides the shape: a source is written as its own object, not wrapped in
// preferences.
std::string to_json(const RepositorySource& source) { return record::compact(source); }
std::string to_json(const RepositoryPreferences& preferences) { return record::compact(preferences); }
std::string to_json(const SavedRepository& saved) { return record::compact(saved); }

distribution::Result<RepositorySource> read_source(std::string_view text) {
  return decode::stored<RepositorySource>(text);
}
distribution::Result<RepositoryPreferences> read_preferences(std::string_view text) {
  return decode::stored<RepositoryPreferences>(text);
}
distribution::Result<SavedRepository> read_saved(std::string_view text) { return decode::stored<SavedRepository>(text); }

}  // namespace qel::core::repository_preferences
