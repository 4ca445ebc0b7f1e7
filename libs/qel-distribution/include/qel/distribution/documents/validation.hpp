// The small rules by which distribution documents judge single values: identifiers,
// relative paths, lower-case hexadecimal digests, descriptive texts, signed targets,
// bounded lists without duplicates, dotted engine versions and byte totals.
//
// Every rule is a pure function of its arguments, safe from any thread. A failing
// rule returns `DistributionError::Invalid` with a fixed message and reports only its
// first fault; nothing is changed on failure. Texts are taken as UTF-8 and judged
// byte by byte unless a rule says it counts characters.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/error.hpp"

namespace qel::distribution::model {
struct Target;
struct FileEntry;
}  // namespace qel::distribution::model

namespace qel::distribution::validation {

// The largest size or byte total any document may state: 2^53 - 1.
inline constexpr std::uint64_t kMaxSize = (std::uint64_t{1} << 53) - 1;

// 1 to 128 bytes; the first a-z or 0-9, the others a-z, 0-9, '.', '-' or '_'.
// Fails with "invalid identifier: {value}".
Status identifier(std::string_view value);

// A path relative to an archive, installation or package root, safe on every
// platform the documents describe: 1 to 1,024 bytes ("invalid path length"), and
// every '/'-separated segment non-empty, not "." or "..", not ending in a space or
// '.', not a reserved device name and made only of A-Z, a-z, 0-9, ' ', '+', '-',
// '.' and '_' ("unsafe relative path: {path}"). Nothing is case-folded.
Status relative_path(std::string_view path);

// True when `value` is exactly `length` bytes of 0-9 and a-f. Never an error.
bool hex(std::string_view value, std::size_t length);

// Not empty and at most `max` Unicode scalar values (not bytes); every character is
// allowed. Fails with "invalid descriptive string length".
Status text(std::string_view value, std::size_t max);

// A signed target: its path by `relative_path` (that failure returned unchanged),
// then a size of at most `kMaxSize` and a 64-digit lower-case SHA-256, else "invalid
// target size or SHA-256" (one message for both).
Status target(const model::Target& target);

// At most `max` items ("too many items"), none repeated ("duplicate list item"; items
// compare exactly, byte for byte). Returns the distinct items in byte order; the set
// borrows the caller's texts, so it must not outlive `items`.
Result<std::set<std::string_view>> unique(
    std::span<const std::string> items, std::size_t max);

// A list of ids: `unique` under `max`, then each an `identifier` in byte order, so of
// several bad ids the smallest is reported.
Status identifiers(std::span<const std::string> ids, std::size_t max);

// A dotted engine version of build manifests and catalog entries. Ordered by major,
// then minor, then patch.
struct EngineVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const EngineVersion&) const = default;
};

// Exactly three '.'-separated decimal parts in at most 32 bytes ("version must have
// three uint32 components"), each without sign or leading zero ("invalid version
// component") and at most 4,294,967,295 ("version component exceeds uint32").
// The parts are judged in order, each completely before the next.
Result<EngineVersion> version(std::string_view value);

// total + size, refused with "aggregate package size overflow" when the sum exceeds
// `kMaxSize` (which also rules out 64-bit wrap-around).
Result<std::uint64_t> add_size(std::uint64_t total, std::uint64_t size);

// Fails with a copy of `message` when `condition` does not hold.
Status require(bool condition, std::string_view message);

// The one case folding of the documents: ASCII A-Z to a-z, every other byte kept.
std::string ascii_lower(std::string_view text);

// The paths of an inventory, in its order (views into it).
std::vector<std::string_view> paths(std::span<const model::FileEntry> inventory);

}  // namespace qel::distribution::validation
