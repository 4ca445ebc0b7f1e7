/*
 * Turns the bytes of a content package manifest into a checked value, and tests such a package
 * against an engine build. Parsing decodes under a byte cap, bounds the list sizes, checks the
 * single fields and components, then walks the inventory. The first failure ends the work and is
 * returned.
 */
#include "qel/distribution/content.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "qel/distribution/decode.hpp"
#include "qel/distribution/validation.hpp"

namespace qel::distribution::content {

namespace {

constexpr std::size_t kMaxComponents = 32;
constexpr std::size_t kMaxInventory = 65'536;
constexpr std::size_t kMaxName = 160;

// Expects a lower-cased path. The first segment is matched at the root only, so "output/a" is
// reserved but "data/output/a" is not; the root file names must be the whole path, while ".lock"
// is refused at any depth.
bool reserved(std::string_view lower) {
  static constexpr std::string_view first_segments[] = {".git", "output", "workspace", "assetcache",
                                                        ".qel-launcher"};
  static constexpr std::string_view root_files[] = {
      "qelinstallation.json", "qelcontentpackage.json", "pluginenvironment.json"};
  const std::string_view first = lower.substr(0, lower.find('/'));
  return std::ranges::find(first_segments, first) != std::end(first_segments) ||
         std::ranges::find(root_files, lower) != std::end(root_files) || lower.ends_with(".lock");
}

// One pass collects files and directories under lower-cased keys; the rules that need the whole
// inventory follow the loop.
Status check_inventory(const std::vector<model::FileEntry>& inventory) {
  std::uint64_t total = 0;
  std::set<std::string> files;                          // lower-cased paths
  std::map<std::string, std::string_view> directories;  // lower-cased -> spelling
  const model::FileEntry* manifest = nullptr;
  for (const model::FileEntry& entry : inventory) {
    QEL_TRY(validation::relative_path(entry.path));
    auto sum = validation::add_size(total, entry.size);
    if (!sum) return std::unexpected(std::move(sum.error()));
    total = *sum;
    std::string lower = validation::ascii_lower(entry.path);
    // The lookup uses the folded path, so "a/B.txt" after "a/b.txt" is refused as a repeat.
    if (reserved(lower) || !validation::hex(entry.sha256, 64) ||
        (entry.mode != 0644 && entry.mode != 0755) || files.contains(lower))
      return std::unexpected(invalid("invalid content inventory path " + entry.path));
    // Records each parent directory: "Data/maps/a.bin" adds "Data" and "Data/maps", after which
    // "data/b.bin" fails because its parent is spelled differently. The stored views point into
    // the inventory, which outlives the map.
    for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      const std::string_view spelling = std::string_view(entry.path).substr(0, slash);
      const auto [at, added] = directories.emplace(lower.substr(0, slash), spelling);
      if (!added && at->second != spelling)
        return std::unexpected(invalid("case-colliding content directories"));
    }
    // Repeated paths are refused above, so at most one entry folds to the manifest.
    if (lower == "qelproject") manifest = &entry;
    files.insert(std::move(lower));
  }
  // Checked after the loop because "a" and "a/b" clash in whichever order they are listed.
  const bool file_is_directory = std::ranges::any_of(
      directories, [&](const auto& directory) { return files.contains(directory.first); });
  // The manifest was found by its folded name, so the exact spelling is still required here:
  // "QelProject" fails.
  if (!manifest || manifest->path != "qelProject" || file_is_directory)
    return std::unexpected(
        invalid("content package needs a root project manifest and unique file paths"));
  return {};
}

}  // namespace

Result<ContentPackage> parse_content_package(std::string_view bytes) {
  auto package = decode::decode<ContentPackage>(bytes, decode::cap::content);
  if (!package) return package;
  const ContentPackage& p = *package;
  if (p.schema_version != 1 || p.required_components.size() > kMaxComponents ||
      p.inventory.empty() || p.inventory.size() > kMaxInventory)
    return std::unexpected(invalid("invalid content schema version or inventory size"));
  QEL_TRY(validation::text(p.name, kMaxName));
  QEL_TRY(p.engine_api.validate());
  QEL_TRY(validation::target(p.archive.target));
  std::set<std::string_view> components;
  for (const std::string& component : p.required_components) {
    QEL_TRY(validation::identifier(component));
    if (!components.insert(component).second)
      return std::unexpected(invalid("duplicate content component requirement"));
  }
  // An empty component list fails here too.
  if (!components.contains("runtime"))
    return std::unexpected(invalid("content package must require the Engine runtime"));
  QEL_TRY(check_inventory(p.inventory));
  return package;
}

// The build's version must parse and match the engine range before components are compared. Names
// are compared exactly, and components the package does not require are ignored.
Status ContentPackage::check_build(const model::BuildManifest& build,
                                   std::span<const std::string> components) const {
  auto engine = plugin::Version::parse(build.version);
  if (!engine) return std::unexpected(std::move(engine.error()));
  if (!engine_api.matches(*engine))
    return std::unexpected(invalid("content package does not support this Engine version"));
  for (const std::string& required : required_components)
    if (std::ranges::find(components, required) == components.end())
      return std::unexpected(invalid("content package needs Engine component " + required));
  return {};
}

}  // namespace qel::distribution::content
