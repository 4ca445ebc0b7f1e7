// Engine builds on disk: which directory is a usable build, which tools it offers,
// its source version and configuration, and the search of a directory the user
// picked for builds.
//
// An engine build is a binary directory holding the tool executables; its SDK root
// (an engine source tree carrying "version.txt" and "Data") is usually a few levels
// above it. Everything here works on the file system only and blocks: callers that
// must not block run it on their blocking pool. Any thread may call any function.
//
// Limits: a discovery lists at most 1,024 entries of one directory and never
// descends below that level; an inspection reads at most 128 bytes of the version
// file.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/engine/error.hpp"
#include "qel/base/record.hpp"

namespace qel::core::engine {

// The tools of a build, in this order everywhere they are listed.
enum class Tool : std::uint8_t { Editor, Player, Inspector, Mcp, Fileserve };

inline constexpr std::array<Tool, 5> kTools{Tool::Editor, Tool::Player, Tool::Inspector,
                                            Tool::Mcp, Tool::Fileserve};

// "editor", "player", "inspector", "mcp" or "fileserve".
std::string_view wire_name(Tool tool);
// "qelEditor", "qelPlayer", "qelInspector", "qelMCP" or "qelFileserve".
std::string_view executable_name(Tool tool);

// One inspected binary directory. It always offers the Editor or the Player.
struct BuildCandidate {
  std::string binary_dir;                 // canonical
  std::optional<std::string> sdk_root;    // as passed to the inspection
  std::optional<std::string> source_version;
  std::optional<std::string> configuration;  // "Debug", "Dev" or "Shipping"
  std::vector<Tool> tools;                // in the order of `kTools`
  bool operator==(const BuildCandidate&) const = default;
};

// The path's bytes as text when they are valid UTF-8, else `Invalid`
// "Path is not valid Unicode".
Result<std::string> path_text(const std::filesystem::path& path);

// `dir`/<the tool's executable> when that entry itself (a link is not followed) is a
// regular file with at least one execute bit; nothing otherwise.
std::optional<std::filesystem::path> executable(const std::filesystem::path& dir, Tool tool);

// True when `dir` holds a regular file "version.txt" and a directory "Data", links
// followed.
bool is_sdk_root(const std::filesystem::path& dir);
// The first of `start` (canonical) and at most four of its ancestors that is an SDK
// root, stopping at the file-system root.
std::optional<std::filesystem::path> find_sdk_root(const std::filesystem::path& start);

// The source version in the first bytes of a version file: the trimmed text when it
// is three dot-separated unsigned 32-bit decimal numbers (each with an optional "+"),
// kept as written; nothing otherwise.
std::optional<std::string> parse_source_version(std::string_view bytes);
// "Debug", "Dev" or "Shipping", the first of them contained in the directory name,
// case-sensitively; nothing when none is.
std::optional<std::string> configuration_of(std::string_view directory_name);

// Inspects `binary_dir` (canonicalized; `Io` when that fails) with an optional SDK
// root taken as given: `Invalid` "Directory has no QEL Editor or Player executable"
// when neither tool is there.
Result<BuildCandidate> inspect(const std::filesystem::path& binary_dir,
                               const std::optional<std::filesystem::path>& sdk_root);

// The builds in a directory the user picked: the directory itself (or its
// "Output/Bin") and the directories directly inside that, each inspected with the SDK
// root found above the picked directory; sorted by `binary_dir`. Fails rather than
// return an empty list.
Result<std::vector<BuildCandidate>> discover(const std::filesystem::path& path);

}  // namespace qel::core::engine

// A tool is read from its wire name, or from an object whose single key is the wire
// name and whose value is null.
template <>
struct qel::base::record::Spellings<qel::core::engine::Tool> {
  static constexpr std::array<std::string_view, 5> values{"editor", "player", "inspector", "mcp",
                                                          "fileserve"};
};
