// The installation manifest: the marker "qelInstallation.json" at the root of every
// managed engine installation, recording the signed release it was installed from,
// the build it holds, where its tool executables lie and which components it has.
//
// `validation::parse_installation` reads the marker through the strict reader under
// `cap::installation` and checks it in a fixed order, reporting the first
// failure. `InstallationManifest::matches_release` compares a marker with the
// verified release (and the target it was verified under), including that its
// components are exactly the closure the release plans for them. The marker file
// is written with `base::record::pretty`; command results carry `base::record::compact`.
// Plain values; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include "qel/distribution/documents/caps.hpp"

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/documents/provenance.hpp"

namespace qel::distribution::model {

// An installation's identity: 16 bytes, the nil UUID all zero.
using Uuid = std::array<std::uint8_t, 16>;

// The usual text forms of a UUID: simple, hyphenated, braced and URN, hexadecimal
// digits and the URN prefix in either letter case.
std::optional<Uuid> read_uuid(std::string_view text);

// The hyphenated lower-case form, which names installation directories.
std::string canonical_uuid(const Uuid& uuid);

// The document-kind tag of an installation manifest, "installation".
enum class InstallationKind : std::uint8_t { Installation };

// Who owns the installation tree: "managed", the system itself.
enum class Ownership : std::uint8_t { Managed };

struct InstallationManifest {
  std::uint32_t schema_version = 0;
  InstallationKind kind = InstallationKind::Installation;
  Product product = Product::QelEngine;
  std::string installation_id;  // canonical UUID text, also the directory's name
  std::string release_id;
  Target release_manifest;  // the signed release manifest it was installed from
  BuildManifest build;
  std::string binary_directory;
  std::vector<std::string> components;
  Provenance provenance = Provenance::TrustedTuf;
  Ownership ownership = Ownership::Managed;

  // In this order: `release_manifest` equal to `verified_under`, then the release id,
  // the build and the binary directory equal to the release's, all exactly ("installation
  // metadata does not match verified release"); the release's plan of `components`
  // (its error unchanged); the components equal, as a set, to the plan's
  // ("installation component closure incomplete").
  Status matches_release(const ReleaseManifest& release, const Target& verified_under) const;

  bool operator==(const InstallationManifest&) const = default;
};

}  // namespace qel::distribution::model

namespace qel::distribution::validation {

// Reads a marker under its cap. Then, in this order: schema 1 ("unsupported
// installation schema"); `installation_id` readable as a UUID (32 hexadecimal digits,
// the hyphenated form, that form in braces or after "urn:uuid:", either letter case;
// else "invalid installation UUID"), then not nil and byte-equal to its canonical
// lower-case hyphenated text ("installation UUID must be canonical and nonzero");
// the release id; the release manifest target; the build; the binary directory;
// at least one component ("empty installation component set"), at most 128 and none
// repeated, then each an identifier in byte order.
Result<model::InstallationManifest> parse_installation(std::string_view bytes);

}  // namespace qel::distribution::validation

namespace qel::base::record {

template <>
struct Spellings<distribution::model::InstallationKind> {
  static constexpr std::array<std::string_view, 1> values{"installation"};
};
template <>
struct Spellings<distribution::model::Ownership> {
  static constexpr std::array<std::string_view, 1> values{"managed"};
};

template <>
struct Fields<distribution::model::InstallationManifest> {
  using R = distribution::model::InstallationManifest;
  static constexpr std::string_view name = "InstallationManifest";
  static constexpr auto fields = std::tuple{required("schema_version", &R::schema_version),
                                            required("kind", &R::kind),
                                            required("product", &R::product),
                                            required("installation_id", &R::installation_id),
                                            required("release_id", &R::release_id),
                                            required("release_manifest", &R::release_manifest),
                                            required("build", &R::build),
                                            required("binary_directory", &R::binary_directory),
                                            required("components", &R::components),
                                            required("provenance", &R::provenance),
                                            required("ownership", &R::ownership)};
};

}  // namespace qel::base::record
