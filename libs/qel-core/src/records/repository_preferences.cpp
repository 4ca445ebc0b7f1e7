/*
 * Converts a saved repository to and from JSON by way of a flat struct. In memory the source,
 * trusted root and channel sit in a nested preferences member beside the root identity, while the
 * stored object keeps the four at one level. Reading and writing copy between the two forms, and
 * the reported shape is the flat one.
 */
#include "qel/core/records/repository_preferences.hpp"

#include "qel/base/decode.hpp"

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

namespace qel::base::record {

template <>
struct Fields<core::repository_preferences::SavedFields> {
  using R = core::repository_preferences::SavedFields;
  // The name given is that of the public type, although the fields described belong to the flat
  // helper.
  static constexpr std::string_view name = "SavedRepository";
  static constexpr auto fields =
      std::tuple{required("source", &R::source), required("trusted_root", &R::trusted_root),
                 required("channel", &R::channel), required("root_identity", &R::root_identity)};
};

using core::repository_preferences::SavedFields;
using core::repository_preferences::SavedRepository;

Built<SavedRepository> Codec<SavedRepository>::read(json::Value v) {
  auto fields = Codec<SavedFields>::read_lenient(v);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The inner braces fill the preferences member by position, so their order must follow its
  // declaration.
  return SavedRepository{{std::move(fields->source), std::move(fields->trusted_root), fields->channel},
                         std::move(fields->root_identity)};
}

void Codec<SavedRepository>::write(json::Writer& w, const SavedRepository& saved) {
  // Also positional: the values must stand in the order in which SavedFields declares them.
  Codec<SavedFields>::write(w, SavedFields{saved.preferences.source, saved.preferences.trusted_root,
                                           saved.preferences.channel, saved.root_identity});
}

const Shape* Codec<SavedRepository>::shape() { return shape_of<SavedFields>(); }

}  // namespace qel::base::record

namespace qel::core::repository_preferences {

namespace record = base::record;
namespace decode = base::decode;

std::string to_json(const RepositorySource& source) { return record::compact(source); }
std::string to_json(const RepositoryPreferences& preferences) { return record::compact(preferences); }
std::string to_json(const SavedRepository& saved) { return record::compact(saved); }

distribution::Result<SavedRepository> read_saved(std::string_view text) { return decode::stored<SavedRepository>(text); }

}  // namespace qel::core::repository_preferences
