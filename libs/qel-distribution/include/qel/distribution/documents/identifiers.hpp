// Plugin identifiers, semantic versions and version ranges: the names and versions
// by which plugins, their packages and content packages are identified, and the
// ranges in which dependencies, engine compatibility and package constraints are
// stated.
//
// Everything here is a plain value with pure operations, safe from any thread.
// `PluginId::parse` and `Version::parse` are the only ways in from text; a failure is
// `DistributionError::Invalid` with a fixed message. Equality is exact (all parts,
// build metadata included); range matching uses semantic-version precedence, in
// which build metadata takes no part.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "qel/distribution/error.hpp"
#include "qel/base/record.hpp"

namespace qel::distribution::plugin {

// A label: lower-case ASCII letters, digits and single inner hyphens, beginning with
// a letter and not ending in a hyphen. No length limit of its own.
bool label(std::string_view text);

// A dotted name of at most 128 bytes with at least `min_labels` '.'-separated pieces,
// each a `label`. (The rule is called "namespace"; the name is a C++ keyword.)
bool namespace_(std::string_view text, std::size_t min_labels);

// The identifier of a plugin, a package or a content package: a dotted name of at
// least three labels, kept exactly as given. Compares byte for byte.
class PluginId {
 public:
  // An empty placeholder, only for records that are filled in after construction;
  // every identifier that holds a name came through `parse`.
  PluginId() = default;

  // Fails with "invalid plugin identifier: {text}".
  static Result<PluginId> parse(std::string_view text);

  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

  bool operator==(const PluginId&) const = default;
  auto operator<=>(const PluginId&) const = default;

 private:
  explicit PluginId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A semantic version: three numbers of at most 32 bits, a pre-release and build
// metadata (each empty, or '.'-separated identifiers of ASCII letters, digits and
// '-'). Obtain one from `parse`, or give only the three numbers; the text form of a
// parsed version is exactly the text it came from.
//
// `==` compares all five parts, texts exactly. `<=>` is the full order: precedence
// first, then build metadata identifier by identifier (digits-only identifiers
// first, by value and then by length; others by bytes; fewer identifiers first), so
// it agrees with `==`. Ranges use `precedence`, which ignores build metadata.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string pre;    // the pre-release, without its '-'
  std::string build;  // the build metadata, without its '+'

  // At most 128 bytes ("plugin version exceeds 128 bytes"), the grammar of semantic
  // versions (messages such as "unexpected character 'v' while parsing major version
  // number"), and numbers of at most 4294967295 ("plugin version component exceeds
  // uint32").
  static Result<Version> parse(std::string_view text);

  // major.minor.patch, then "-pre" and "+build" when not empty.
  std::string to_string() const;
  // Version(Version { major: 1, minor: 0, patch: 0, pre: Prerelease("rc.1") }), the
  // pre and build fields shown only when not empty.
  std::string debug() const;

  bool operator==(const Version&) const = default;
  std::strong_ordering operator<=>(const Version& other) const;
};

// Semantic-version precedence: numbers, then a pre-release below its release, then
// pre-release identifiers from the left (digits-only ones by value and below any
// other, others by bytes, a longer list above its prefix). Build metadata is ignored,
// so unequal versions may have equal precedence.
std::strong_ordering precedence(const Version& a, const Version& b);

// One exact version, or an interval [min_inclusive, max_exclusive) with a policy for
// pre-releases. Any member may be absent; `allow_prerelease` has three states, and
// absent acts as false in `matches` but not in `validate` or `==`.
struct VersionRange {
  std::optional<Version> exact;
  std::optional<Version> min_inclusive;
  std::optional<Version> max_exclusive;
  std::optional<bool> allow_prerelease;

  // `exact` alone ("exact version cannot accompany a range or prerelease policy"), and
  // bounds of increasing precedence ("empty version range").
  Status validate() const;

  // Whether `version` satisfies the range: with `exact`, equality in all five parts;
  // otherwise no pre-release unless `allow_prerelease` is true, then the bounds by
  // precedence. Does not validate the range.
  bool matches(const Version& version) const;

  // VersionRange { exact: None, min_inclusive: Some(Version(...)), max_exclusive: None,
  // allow_prerelease: Some(true) }
  std::string debug() const;

  bool operator==(const VersionRange&) const = default;
};

}  // namespace qel::distribution::plugin

namespace qel::base::record {

template <>
struct Fields<distribution::plugin::VersionRange> {
  using R = distribution::plugin::VersionRange;
  static constexpr std::string_view name = "VersionRange";
  static constexpr auto fields =
      std::tuple{optional("exact", &R::exact), optional("min_inclusive", &R::min_inclusive),
                 optional("max_exclusive", &R::max_exclusive),
                 optional("allow_prerelease", &R::allow_prerelease)};
};

}  // namespace qel::base::record
