// The records that name a signed repository and the trust placed in it.
//
// - `RepositorySource`: a local directory (`Local`, "path") or an HTTPS base URL
//   (`Https`, "url"), JSON {"kind": "local"|"https", then the variant's field}. The
//   URL is not checked here; opening the repository checks it.
// - `RepositoryPreferences`: {"source", "trusted_root", "channel"}.
// - `SavedRepository`: the preferences and the root identity they were verified
//   with, written flat as {"source", "trusted_root", "channel", "root_identity"}.
//
// Reading: a source needs "kind" (anywhere in the object) and exactly its variant's
// field; preferences need exactly their three keys; both refuse any other key. A
// saved repository needs the four keys and skips any other top-level key, so a
// value written by a later version still reads (the skipped keys are gone when it
// is saved again); inside "source" an undefined key is still refused. Repeated keys
// and values of the wrong JSON type are refused everywhere. "root_identity" is any
// string; its form is compared, not checked, when the repository is opened.
//
// Plain values; the functions are pure and any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

namespace qel::core::repository_preferences {

using distribution::model::Channel;

struct RepositorySource {
  enum class Kind : std::uint8_t { Local, Https };
  Kind kind = Kind::Local;
  std::string location;  // the directory path (Local) or the URL text (Https)

  static RepositorySource local(std::string path) { return {Kind::Local, std::move(path)}; }
  static RepositorySource https(std::string url) { return {Kind::Https, std::move(url)}; }
  bool operator==(const RepositorySource&) const = default;
};

// The JSON forms of the two kinds of source.
struct LocalSource {
  std::string path;
};
struct HttpsSource {
  std::string url;
};

struct RepositoryPreferences {
  RepositorySource source;
  std::string trusted_root;
  Channel channel = Channel::Stable;
  bool operator==(const RepositoryPreferences&) const = default;
};

struct SavedRepository {
  RepositoryPreferences preferences;
  std::string root_identity;
  bool operator==(const SavedRepository&) const = default;
};

// Compact JSON text of each record.
std::string to_json(const RepositorySource& source);
std::string to_json(const RepositoryPreferences& preferences);
std::string to_json(const SavedRepository& saved);

// Reading the saved record from one JSON value (nothing but whitespace after it, no
// size cap, members in document order); a failure is `DistributionError::Json` with
// the reader's message.
distribution::Result<SavedRepository> read_saved(std::string_view text);

}  // namespace qel::core::repository_preferences

namespace qel::base::record {

template <>
struct Fields<core::repository_preferences::LocalSource> {
  using R = core::repository_preferences::LocalSource;
  static constexpr std::string_view name = "Local";
  static constexpr auto fields = std::tuple{required("path", &R::path)};
};

template <>
struct Fields<core::repository_preferences::HttpsSource> {
  using R = core::repository_preferences::HttpsSource;
  static constexpr std::string_view name = "Https";
  static constexpr auto fields = std::tuple{required("url", &R::url)};
};

template <>
struct Variants<core::repository_preferences::RepositorySource> {
  using T = core::repository_preferences::RepositorySource;
  static constexpr std::string_view name = "RepositorySource";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> spellings{"local", "https"};
  using Alternatives = std::variant<core::repository_preferences::LocalSource, core::repository_preferences::HttpsSource>;
  static constexpr bool array_form = false;
  static Alternatives alternatives(const T& source) {
    if (source.kind == T::Kind::Local) return core::repository_preferences::LocalSource{source.location};
    return core::repository_preferences::HttpsSource{source.location};
  }
  static T from(Alternatives a) {
    if (auto* local = std::get_if<0>(&a)) return T::local(std::move(local->path));
    return T::https(std::move(std::get<1>(a).url));
  }
};

template <>
struct Fields<core::repository_preferences::RepositoryPreferences> {
  using R = core::repository_preferences::RepositoryPreferences;
  static constexpr std::string_view name = "RepositoryPreferences";
  static constexpr auto fields = std::tuple{required("source", &R::source), required("trusted_root", &R::trusted_root),
                                            required("channel", &R::channel)};
};

template <>
struct Codec<core::repository_preferences::SavedRepository> {
  static Built<core::repository_preferences::SavedRepository> read(json::Value v);
  static void write(json::Writer& w, const core::repository_preferences::SavedRepository& saved);
  // The keys of the flat stored form.
  static const Shape* shape();
};

}  // namespace qel::base::record
