/*
 * Reads a release catalog and picks the entries for one platform, architecture and configuration,
 * highest version first. parse_catalog refuses repeated release ids and manifest paths. matching()
 * returns pointers into the catalog's own `releases`, so they last only while that list is neither
 * changed nor destroyed.
 */
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "qel/base/decode.hpp"
#include "qel/base/folded.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution {

namespace model {

std::vector<const CatalogEntry*> Catalog::matching(Platform platform, Architecture architecture,
                                                   Configuration configuration) const {
  struct Candidate {
    const CatalogEntry* entry;
    // Empty when the version text does not parse; such an entry is kept and sorted behind the
    // others.
    std::optional<validation::EngineVersion> version;
    std::size_t index;  // document order, which decides what the order leaves equal
  };
  std::vector<Candidate> kept;
  for (const CatalogEntry& e : releases) {
    if (e.platform != platform || e.architecture != architecture ||
        e.configuration != configuration)
      continue;
    auto version = validation::version(e.version);
    // The size is read before the element is added, so the first kept entry gets index 0.
    kept.push_back({&e, version ? std::optional(*version) : std::nullopt, kept.size()});
  }
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
    // Past the test above, both have a version or neither has, so testing one is enough.
    if (a.version && *a.version != *b.version) return *a.version > *b.version;
    if (a.entry->release_id != b.entry->release_id)
      return a.entry->release_id < b.entry->release_id;
    // std::sort does not keep the order of equal elements, so the index settles what is left.
    return a.index < b.index;
  });
  std::vector<const CatalogEntry*> out;
  out.reserve(kept.size());
  for (const Candidate& c : kept) out.push_back(c.entry);
  return out;
}

}  // namespace model

namespace validation {

Result<model::Catalog> parse_catalog(std::string_view bytes) {
  constexpr std::size_t kMaxReleases = 4096;
  auto catalog = base::decode::decode<model::Catalog>(bytes, cap::catalog);
  if (!catalog) return catalog;
  if (catalog->schema_version != 1 || catalog->releases.size() > kMaxReleases)
    return std::unexpected(invalid("unsupported catalog schema or release count"));
  // Release ids are compared byte for byte but manifest paths up to ASCII case, so "a.json" and
  // "A.json" collide.
  std::set<std::string_view> ids;
  base::detail::FoldedSet paths;
  for (const model::CatalogEntry& entry : catalog->releases) {
    QEL_TRY(identifier(entry.release_id));
    QEL_TRY(version(entry.version));
    QEL_TRY(target(entry.manifest));
    if (!ids.insert(entry.release_id).second || !paths.insert(entry.manifest.path).second)
      return std::unexpected(invalid("duplicate catalog release or target"));
  }
  return catalog;
}

}  // namespace validation
}  // namespace qel::distribution
