// The three small records every distribution document uses to name files.
//
// - `Target`: one signed file: a relative path, its exact length and its SHA-256
//   (lower-case hexadecimal). Two targets are equal when sizes, paths and digests are
//   equal byte for byte (no case folding, no path normalisation).
// - `FileEntry`: one line of a file inventory: path, size, digest and mode (420 or
//   493, octal 644 or 755, where the carrying document checks it).
// - `Archive`: an installable archive: its format (always "zip") and its `Target`.
//
// Building a record from JSON checks only the JSON shape (keys and kinds); the rules
// on paths, sizes, digests and modes are applied by the documents that carry them.
// Plain values; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "qel/base/record.hpp"

namespace qel::distribution::model {

struct Target {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const Target&) const = default;
};

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint32_t mode = 0;
};

enum class ArchiveFormat : std::uint8_t { Zip };

struct Archive {
  ArchiveFormat format = ArchiveFormat::Zip;
  Target target;
};

}  // namespace qel::distribution::model

namespace qel::base::record {

template <>
struct Fields<distribution::model::Target> {
  static constexpr std::string_view name = "Target";
  static constexpr auto fields =
      std::tuple{required("path", &distribution::model::Target::path), required("size", &distribution::model::Target::size),
                 required("sha256", &distribution::model::Target::sha256)};
};

template <>
struct Fields<distribution::model::FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields = std::tuple{
      required("path", &distribution::model::FileEntry::path), required("size", &distribution::model::FileEntry::size),
      required("sha256", &distribution::model::FileEntry::sha256), required("mode", &distribution::model::FileEntry::mode)};
};

template <>
struct Spellings<distribution::model::ArchiveFormat> {
  static constexpr std::array<std::string_view, 1> values{"zip"};
};

template <>
struct Fields<distribution::model::Archive> {
  static constexpr std::string_view name = "Archive";
  static constexpr auto fields = std::tuple{required("format", &distribution::model::Archive::format),
                                            required("target", &distribution::model::Archive::target)};
};

}  // namespace qel::base::record
