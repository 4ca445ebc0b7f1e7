// The catalog of one release channel ("catalog/{channel}.json" in a repository):
// the releases published on it, each with the signed target of its release manifest.
//
// `validation::parse_catalog` reads the document through the strict reader under
// `cap::catalog` and checks it; `Catalog::matching` selects the releases for
// one platform, architecture and configuration, newest first, as references into
// the catalog. Plain values; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include "qel/distribution/documents/caps.hpp"

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/target.hpp"

namespace qel::distribution::model {

enum class Channel : std::uint8_t { Stable, Preview, Candidate, Nightly };

// The document-kind tag of a catalog, "catalog".
enum class CatalogKind : std::uint8_t { Catalog };

struct CatalogEntry {
  std::string release_id;
  std::string version;
  Platform platform = Platform::Linux;
  Architecture architecture = Architecture::X86_64;
  Configuration configuration = Configuration::Shipping;
  Target manifest;
};

struct Catalog {
  std::uint32_t schema_version = 0;
  CatalogKind kind = CatalogKind::Catalog;
  Product product = Product::QelEngine;
  Channel channel = Channel::Stable;
  std::vector<CatalogEntry> releases;  // in document order

  // The entries for exactly this target, newest version first, equal versions by
  // release id; entries whose version is unreadable come last, by release id. The
  // references are valid while the catalog is unchanged.
  std::vector<const CatalogEntry*> matching(Platform platform, Architecture architecture,
                                            Configuration configuration) const;
};

}  // namespace qel::distribution::model

namespace qel::distribution::validation {

// Reads a catalog under its cap. Then, in this order: schema 1 and at most 4096
// releases ("unsupported catalog schema or release count"); for each entry in
// document order its release id (identifier rule), version (version rule) and
// manifest (target rule), then uniqueness of its release id and of its manifest
// path up to ASCII case ("duplicate catalog release or target").
Result<model::Catalog> parse_catalog(std::string_view bytes);

}  // namespace qel::distribution::validation

namespace qel::base::record {

template <>
struct Spellings<distribution::model::Channel> {
  static constexpr std::array<std::string_view, 4> values{"stable", "preview", "candidate",
                                                          "nightly"};
};
template <>
struct Spellings<distribution::model::CatalogKind> {
  static constexpr std::array<std::string_view, 1> values{"catalog"};
};

template <>
struct Fields<distribution::model::CatalogEntry> {
  using R = distribution::model::CatalogEntry;
  static constexpr std::string_view name = "CatalogEntry";
  static constexpr auto fields = std::tuple{
      required("release_id", &R::release_id),       required("version", &R::version),
      required("platform", &R::platform),           required("architecture", &R::architecture),
      required("configuration", &R::configuration), required("manifest", &R::manifest)};
};

template <>
struct Fields<distribution::model::Catalog> {
  using R = distribution::model::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version), required("kind", &R::kind),
                 required("product", &R::product), required("channel", &R::channel),
                 required("releases", &R::releases)};
};

}  // namespace qel::base::record
