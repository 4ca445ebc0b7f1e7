/*
 * Decodes a build manifest and checks its fields. parse_build hands validate_build to the decoding
 * helper, while the installation and release checks call validate_build directly on the build they
 * embed.
 */
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"


#include "qel/base/decode.hpp"
#include "qel/base/folded.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::validation {

Result<model::BuildManifest> parse_build(std::string_view bytes) {
  return base::decode::checked<model::BuildManifest>(bytes, cap::build, validate_build);
}

Status validate_build(const model::BuildManifest& build) {
  constexpr std::size_t kMaxFeatures = 128;
  constexpr std::size_t kMaxEntryPoints = 128;
  constexpr std::size_t kMaxText = 128;
  if (build.schema_version != 1 || build.abi.cxx_standard != 23)
    return std::unexpected(invalid("unsupported build schema or C++ standard"));
  QEL_TRY(identifier(build.build_id));
  QEL_TRY(identifier(build.abi.id));
  QEL_TRY(version(build.version));
  // 40 hexadecimal digits is the length of a full SHA-1 commit id, so an abbreviated one is
  // refused.
  if (!hex(build.revision, 40)) return std::unexpected(invalid("invalid Git revision"));
  QEL_TRY(text(build.compiler.version, kMaxText));
  QEL_TRY(text(build.abi.runtime, kMaxText));
  QEL_TRY(identifiers(build.features, kMaxFeatures));
  if (build.entry_points.size() > kMaxEntryPoints)
    return std::unexpected(invalid("too many entry points"));
  // Equal up to ASCII case: "bin/Tool" and "bin/tool" collide, as they would on a case-insensitive
  // file system.
  base::detail::FoldedSet paths;
  // Only the form of an entry is checked here; validate_release tests whether the component owns
  // the file.
  for (const auto& [name, entry] : build.entry_points) {
    QEL_TRY(identifier(name));
    QEL_TRY(identifier(entry.component));
    QEL_TRY(relative_path(entry.path));
    if (!paths.insert(entry.path).second)
      return std::unexpected(invalid("duplicate entry point path"));
  }
  return {};
}

}  // namespace qel::distribution::validation
