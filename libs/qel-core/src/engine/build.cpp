/*
 * Turns a directory on disk into descriptions of the engine builds found there. `discover`
 * resolves the path, searches upward for an SDK root, then passes the scanned directory and its
 * immediate subdirectories to `inspect`. That function probes for executables and adds the version
 * and configuration. A directory it refuses is skipped, so `discover` reports an error about
 * builds only when none is left. Paths are checked as UTF-8 before they are stored as text.
 */
#include "qel/core/engine/build.hpp"

#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>

// The UTF-8 decoding and Unicode white space of the project layer below.

namespace qel::core::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kVersionBytes = 128;
constexpr std::size_t kListedEntries = 1024;
constexpr int kSdkRootLevels = 5;

Result<fs::path> canonical_path(const fs::path& path) {
  auto result = base::fs::canonical(path);
  if (!result) return std::unexpected(EngineError::io(result.error().io_code()));
  return std::move(*result);
}


// A path whose status cannot be read counts as not being of this type; the caller gets no error.
bool stat_is(const fs::path& path, mode_t type) {
  auto st = base::fs::status(path, true);
  return st && (st->st_mode & S_IFMT) == type;
}

// An unsigned 32-bit decimal number with one optional leading "+".
bool is_u32(std::string_view part) {
  // `from_chars` accepts no plus sign, so one is removed first: "+7" passes, "++7" and "-7" do
  // not.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The end check refuses a partly read number such as "3rc"; 4294967296 fails on `ec`, being out
  // of range.
  return ec == std::errc() && end == part.data() + part.size();
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = base::decode_utf8(bytes, at).length;
    // Length zero marks a malformed sequence; without this return `at` would stop advancing and
    // the loop would never end.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace

std::string_view wire_name(Tool tool) {
  return base::record::spelling(tool);
}

std::string_view executable_name(Tool tool) {
  switch (tool) {
    case Tool::Editor:
      return "qelEditor";
    case Tool::Player:
      return "qelPlayer";
    case Tool::Inspector:
      return "qelInspector";
    case Tool::Mcp:
      return "qelMCP";
    case Tool::Fileserve:
      return "qelFileserve";
  }
  return {};
}

Result<std::string> path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  if (!is_utf8(bytes)) return std::unexpected(EngineError::invalid("Path is not valid Unicode"));
  return bytes;
}

std::optional<fs::path> executable(const fs::path& dir, Tool tool) {
  fs::path candidate = dir / executable_name(tool);
  auto st = base::fs::status(candidate, false);
  if (!st) return std::nullopt;
  // One execute bit, whether of owner, group or others, is enough.
  if (!S_ISREG(st->st_mode) || (st->st_mode & 0111) == 0) return std::nullopt;
  return candidate;
}

bool is_sdk_root(const fs::path& dir) {
  return stat_is(dir / "version.txt", S_IFREG) && stat_is(dir / "Data", S_IFDIR);
}

// The start counts as the first of the five levels, so at most four parents are tested: from
// /a/b/c/d/e/f the last one is /a/b.
std::optional<fs::path> find_sdk_root(const fs::path& start) {
  fs::path dir = start;
  for (int level = 0; level < kSdkRootLevels; ++level) {
    if (is_sdk_root(dir)) return dir;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;  // the file-system root was tested last
    dir = std::move(parent);
  }
  return std::nullopt;
}

std::optional<std::string> parse_source_version(std::string_view bytes) {
  if (!is_utf8(bytes)) return std::nullopt;
  const std::string_view text = base::trim_white_space(bytes);
  std::size_t parts = 0;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = text.find('.', begin);
    const std::string_view part =
        text.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    if (!is_u32(part) || ++parts > 3) return std::nullopt;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (parts != 3) return std::nullopt;
  return std::string(text);
}

// The match is case-sensitive and may sit anywhere in the name. The list order decides when
// several fit: "ShippingDebug" gives "Debug".
std::optional<std::string> configuration_of(std::string_view directory_name) {
  for (std::string_view configuration : {"Debug", "Dev", "Shipping"})
    if (directory_name.find(configuration) != std::string_view::npos)
      return std::string(configuration);
  return std::nullopt;
}

Result<BuildCandidate> inspect(const fs::path& binary_dir, const std::optional<fs::path>& sdk_root) {
  auto dir = canonical_path(binary_dir);
  if (!dir) return std::unexpected(dir.error());

  BuildCandidate candidate;
  for (Tool tool : kTools)
    if (executable(*dir, tool)) candidate.tools.push_back(tool);
  const auto offers = [&](Tool tool) {
    return std::find(candidate.tools.begin(), candidate.tools.end(), tool) != candidate.tools.end();
  };
  // The other tools are listed when present, but do not make a directory a build by themselves.
  if (!offers(Tool::Editor) && !offers(Tool::Player))
    return std::unexpected(EngineError::invalid("Directory has no QEL Editor or Player executable"));

  std::optional<fs::path> root;
  if (sdk_root && is_sdk_root(*sdk_root)) {
    root = *sdk_root;
    // An unreadable or malformed version file leaves `source_version` empty; the build still
    // counts.
    if (auto bytes = base::fs::read_prefix(*sdk_root / "version.txt", kVersionBytes))
      candidate.source_version = parse_source_version(*bytes);
  }

  const std::string name = dir->filename().native();
  candidate.configuration = configuration_of(is_utf8(name) ? name : std::string());

  auto dir_text = path_text(*dir);
  // Unlike a bad version, a path that is not valid UTF-8 refuses the whole candidate.
  if (!dir_text) return std::unexpected(dir_text.error());
  candidate.binary_dir = std::move(*dir_text);
  if (root) {
    auto root_text = path_text(*root);
    if (!root_text) return std::unexpected(root_text.error());
    candidate.sdk_root = std::move(*root_text);
  }
  return candidate;
}

Result<std::vector<BuildCandidate>> discover(const fs::path& path) {
  auto dir = canonical_path(path);
  if (!dir) return std::unexpected(dir.error());
  if (!stat_is(*dir, S_IFDIR))
    return std::unexpected(EngineError::invalid("Select a QEL source root or binary directory"));

  // The search starts at the selected directory, not at `scan`: selecting /sdk/Output/Bin/Dev
  // reaches /sdk on the fourth level.
  const std::optional<fs::path> sdk_root = find_sdk_root(*dir);
  fs::path scan = *dir / "Output" / "Bin";
  // Without an Output/Bin below it, the selected directory is taken as the binary directory
  // itself.
  if (!stat_is(scan, S_IFDIR)) scan = *dir;

  auto opened = base::fs::open_directory(scan);
  if (!opened) return std::unexpected(EngineError(opened.error()));
  auto listing = base::fs::DirectoryListing::of(std::move(*opened));
  if (!listing) return std::unexpected(EngineError(listing.error()));
  // The scanned directory is a candidate too, since executables may lie directly in it.
  std::vector<fs::path> candidates{scan};
  // Plain files use up the limit as well, so it bounds the entries read, not the candidates kept.
  for (std::size_t seen = 0; seen < kListedEntries;) {
    auto entry = listing->next();
    if (!entry) {
      // A failing read counts as an entry; the listing goes on unless it is over.
      ++seen;
      continue;
    }
    if (!*entry) break;
    const std::string_view name = (*entry)->name;
    ++seen;
    bool is_dir = (*entry)->kind == base::fs::EntryKind::Directory;
    // Some file systems give no type in the listing; only then is the status queried, and a failed
    // query skips the entry.
    if ((*entry)->kind == base::fs::EntryKind::Unknown) {
      const auto st = base::fs::status_at(listing->fd(), name);
      is_dir = st && S_ISDIR(st->st_mode);
    }
    if (is_dir) candidates.push_back(scan / name);
  }

  std::map<std::string, BuildCandidate> kept;  // byte order of binary_dir
  for (const fs::path& candidate : candidates) {
    auto build = inspect(candidate, sdk_root);
    // The key is the resolved path, so a directory reached under two names yields one build.
    if (build) kept.insert_or_assign(build->binary_dir, std::move(*build));
  }
  if (kept.empty()) {
    return std::unexpected(EngineError::invalid(
        "No QEL builds found. Select the actual binary output directory for custom CMake builds."));
  }
  std::vector<BuildCandidate> builds;
  builds.reserve(kept.size());
  for (auto& [_, build] : kept) builds.push_back(std::move(build));
  return builds;
}

}  // namespace qel::core::engine
