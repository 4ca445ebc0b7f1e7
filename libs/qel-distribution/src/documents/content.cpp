/*
 * Turns the bytes of a content package document into a checked ContentPackage, and tests a package
 * against an Engine build. parse_content_package decodes the text, checks the single fields and
 * the component list, then hands the inventory to check_inventory, which walks the file entries
 * once and compares directories with files at the end. Checking stops at the first failure, and
 * the package is returned only after all checks pass. check_build is a separate step for a caller
 * that has a build manifest and a list of components at hand.
 */
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>

#include "qel/base/folded.hpp"
#include "qel/base/sorted_texts.hpp"

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::content {

namespace {

constexpr std::size_t kMaxComponents = 32;
constexpr std::size_t kMaxInventory = 65'536;
constexpr std::size_t kMaxName = 160;

// Names compared up to ASCII case.
bool reserved(std::string_view path) {
  // Matched against the first path segment, so the name and all below it are refused:
  // "Output/a.txt" is reserved, "data/output/a.txt" is not.
  static constexpr std::string_view first_segments[] = {".git", "output", "workspace", "assetcache",
                                                        ".qel-launcher"};
  // Matched against the whole path, so these names are refused at the root only.
  static constexpr std::string_view root_files[] = {
      "qelinstallation.json", "qelcontentpackage.json", "pluginenvironment.json"};
  constexpr std::string_view lock = ".lock";
  const std::string_view first = path.substr(0, path.find('/'));
  const auto is = [](std::string_view a) {
    return [a](std::string_view b) { return base::detail::FoldedEqual{}(a, b); };
  };
  // The size test comes before the subtraction, which would wrap for a path shorter than ".lock".
  // The suffix counts at any depth: "data/a.LOCK" is reserved.
  return std::ranges::any_of(first_segments, is(first)) ||
         std::ranges::any_of(root_files, is(path)) ||
         (path.size() >= lock.size() && is(path.substr(path.size() - lock.size()))(lock));
}

// Walks the entries in document order, so the error returned is that of the first faulty entry. A
// clash between a file and a directory can only be judged once all directories are known.
Status check_inventory(const std::vector<model::FileEntry>& inventory) {
  std::uint64_t total = 0;
  // Sorted before the entries are checked: an entry repeats an earlier path exactly
  // when it is the first repeat.
  const base::SortedTexts<base::Folding::Ascii> files(validation::paths(inventory));
  base::detail::FoldedSet directories;
  std::string_view last_directory;
  const model::FileEntry* manifest = nullptr;
  for (std::size_t position = 0; position < inventory.size(); ++position) {
    const model::FileEntry& entry = inventory[position];
    QEL_TRY(validation::relative_path(entry.path));
    // The total is not returned; it is kept so that add_size can refuse a sum it does not accept.
    auto sum = validation::add_size(total, entry.size);
    if (!sum) return std::unexpected(std::move(sum.error()));
    total = *sum;
    if (reserved(entry.path) || !validation::hex(entry.sha256, 64) ||
        (entry.mode != 0644 && entry.mode != 0755) || files.first_repeat() == position)
      return std::unexpected(invalid("invalid content inventory path " + entry.path));
    if (!base::detail::enter_directories(entry.path, directories, last_directory))
      return std::unexpected(invalid("case-colliding content directories"));
    // Repeated paths are refused above, so at most one entry folds to the manifest.
    if (base::detail::FoldedEqual{}(entry.path, "qelproject")) manifest = &entry;
  }
  // A path may not be both file and directory: with the files "data" and "Data/a.txt", the
  // directory "Data" folds to the file "data" and the inventory is refused.
  const bool file_is_directory = std::ranges::any_of(
      directories, [&](std::string_view directory) { return files.find(directory).has_value(); });
  // The loop finds the manifest up to ASCII case, but here the exact spelling is required, so
  // "qelproject" is refused.
  if (!manifest || manifest->path != "qelProject" || file_is_directory)
    return std::unexpected(
        invalid("content package needs a root project manifest and unique file paths"));
  return {};
}

}  // namespace

Result<ContentPackage> parse_content_package(std::string_view bytes) {
  auto package = base::decode::decode<ContentPackage>(bytes, cap::content);
  if (!package) return package;
  const ContentPackage& p = *package;
  // The counts are bounded here, before the loops and the sort below work through the lists.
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
  if (!components.contains("runtime"))
    return std::unexpected(invalid("content package must require the Engine runtime"));
  QEL_TRY(check_inventory(p.inventory));
  return package;
}

// Each required component must be in `components` with the same spelling; extra ones there are
// ignored.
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
