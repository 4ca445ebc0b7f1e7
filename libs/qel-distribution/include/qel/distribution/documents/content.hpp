// Content packages: a sample or template project offered by a repository, described
// by a signed document ("qelContentPackage.json" once installed) that names the
// package, the engine versions it supports, the engine components it needs, its
// payload archive and the inventory of every file of the project tree.
//
// `content::parse_content_package` reads the document through the strict reader
// under `cap::content` (the identifier and version are parsed by their own
// rules while the record is built) and then checks it in a fixed order, reporting
// the first failure. `ContentPackage::check_build` tells whether a build and its
// installed components can use the package. Plain values; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include "qel/distribution/documents/caps.hpp"

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/target.hpp"

namespace qel::distribution::content {

enum class ContentKind : std::uint8_t { Sample, Template };

// The document-kind tag of a content package, "content-package".
enum class ManifestKind : std::uint8_t { ContentPackage };

struct ContentPackage {
  std::uint32_t schema_version = 0;
  ManifestKind kind = ManifestKind::ContentPackage;
  ContentKind type = ContentKind::Sample;
  plugin::PluginId id;
  plugin::Version version;
  std::string name;
  plugin::VersionRange engine_api;
  std::vector<std::string> required_components;
  model::Archive archive;
  std::vector<model::FileEntry> inventory;

  // The build's version must be a plugin version inside `engine_api` ("content
  // package does not support this Engine version"), and every required component
  // must be among `components` ("content package needs Engine component {id}", the
  // first missing one in the package's order).
  Status check_build(const model::BuildManifest& build,
                     std::span<const std::string> components) const;
};

// Reads and checks a content package. After decoding, in this order: schema 1, at
// most 32 required components and 1 to 65,536 inventory entries; the name (1 to 160
// characters); `engine_api`; the archive's target; the required components
// (identifiers, no repeats, "runtime" among them); each inventory entry in document
// order (path rule, size total, reserved names, digest, mode, unique up to ASCII
// case, directories spelled one way); a root `qelProject`; no path both a file and
// a directory.
Result<ContentPackage> parse_content_package(std::string_view bytes);

}  // namespace qel::distribution::content

namespace qel::base::record {

template <>
struct Spellings<distribution::content::ContentKind> {
  static constexpr std::array<std::string_view, 2> values{"sample", "template"};
};
template <>
struct Spellings<distribution::content::ManifestKind> {
  static constexpr std::array<std::string_view, 1> values{"content-package"};
};

template <>
struct Fields<distribution::content::ContentPackage> {
  using R = distribution::content::ContentPackage;
  static constexpr std::string_view name = "ContentPackage";
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version),
                 required("kind", &R::kind),
                 required("type", &R::type),
                 required("id", &R::id),
                 required("version", &R::version),
                 required("name", &R::name),
                 required("engine_api", &R::engine_api),
                 required("required_components", &R::required_components),
                 required("archive", &R::archive),
                 required("inventory", &R::inventory)};
};

}  // namespace qel::base::record
