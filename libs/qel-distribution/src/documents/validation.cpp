/*
 * Checks values from distribution documents against fixed rules and reports the first broken one
 * as an `invalid` error rather than throwing. Small character and segment tests in the unnamed
 * namespace feed the path, identifier and target checks, which stop at their first failure.
 * Nothing here keeps state or touches the file system, so calls may come in any order. Some
 * results are views into the caller's strings and last only as long as those do.
 */
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "qel/base/digest.hpp"
#include "qel/base/folded.hpp"
#include "qel/base/pieces.hpp"
#include "qel/distribution/documents/model/target.hpp"

namespace qel::distribution::validation {

namespace {

constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kMaxPathBytes = 1024;
// The longest valid version fits exactly: three ten-digit numbers and two dots make 32 bytes.
constexpr std::size_t kMaxVersionBytes = 32;
constexpr std::size_t kSha256HexDigits = 64;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Backslash, colon, control bytes and everything outside ASCII are refused; a slash cannot pass
// either, as it only separates segments.
bool is_path_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '+' || c == '-' || c == '.' || c == '_';
}

// Device names that some platforms reserve in every directory, whatever the
// extension: a file named so cannot be created or opened as a plain file there.
bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kThreeLetter = {"con", "prn", "aux", "nul"};
  if (stem.size() != 3 && stem.size() != 4) return false;
  std::array<char, 4> folded{};
  // Indexed within both bounds: g++ 12 cannot see the size check above through
  // std::transform and warns of a write past `folded` (-Wstringop-overflow).
  for (std::size_t i = 0; i < folded.size() && i < stem.size(); ++i) folded[i] = base::detail::fold(stem[i]);
  // Covers just the bytes copied, so a three-letter stem is compared without the trailing zero.
  const std::string_view name(folded.data(), stem.size());
  if (name.size() == 3) return std::ranges::find(kThreeLetter, name) != kThreeLetter.end();
  const std::string_view prefix = name.substr(0, 3);
  return (prefix == "com" || prefix == "lpt") && name[3] >= '0' && name[3] <= '9';
}

bool is_safe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // Some platforms drop a trailing space or dot, so "a." and "a" would name the same file there.
  if (segment.back() == ' ' || segment.back() == '.') return false;
  // Cuts at the first dot, then strips spaces: "nul.tar.gz" gives "nul" and "con .txt" gives
  // "con", both reserved. A leading dot leaves an empty stem, which is not reserved.
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (is_reserved_device_name(stem)) return false;
  return std::ranges::all_of(segment, is_path_byte);
}

}  // namespace

Status identifier(std::string_view value) {
  // The emptiness test must come first, since `front()` and `substr(1)` both need at least one
  // byte.
  const bool valid = !value.empty() && value.size() <= kMaxIdentifierBytes &&
                     is_lower_or_digit(value.front()) &&
                     std::ranges::all_of(value.substr(1), [](char c) {
                       return is_lower_or_digit(c) || c == '.' || c == '-' || c == '_';
                     });
  if (valid) return {};
  return std::unexpected(invalid("invalid identifier: " + std::string(value)));
}

Status relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) {
    return std::unexpected(invalid("invalid path length"));
  }
  if (!base::detail::each_piece(path, '/', is_safe_segment)) {
    return std::unexpected(invalid("unsafe relative path: " + std::string(path)));
  }
  return {};
}

bool hex(std::string_view value, std::size_t length) {
  return value.size() == length && base::is_lower_hex(value);
}

// The limit counts characters, not bytes: "é" takes two bytes but counts as one.
Status text(std::string_view value, std::size_t max) {
  // Scalar values are counted by their lead bytes; the reader guarantees valid UTF-8.
  const auto characters = static_cast<std::size_t>(std::ranges::count_if(
      value, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (value.empty() || characters > max) {
    return std::unexpected(invalid("invalid descriptive string length"));
  }
  return {};
}

Status target(const model::Target& target) {
  QEL_TRY(relative_path(target.path));
  if (target.size > kMaxSize || !hex(target.sha256, kSha256HexDigits)) {
    return std::unexpected(invalid("invalid target size or SHA-256"));
  }
  return {};
}

// Ids are checked in the set's sorted order, so with several bad ones the error names the
// smallest, not the first listed.
Status identifiers(std::span<const std::string> ids, std::size_t max) {
  auto distinct = unique(ids, max);
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  for (std::string_view id : *distinct) QEL_TRY(identifier(id));
  return {};
}

// The set holds views into `items`, whose strings must outlive it and stay unchanged.
Result<std::set<std::string_view>> unique(
    std::span<const std::string> items, std::size_t max) {
  if (items.size() > max) return std::unexpected(invalid("too many items"));
  std::set<std::string_view> distinct(items.begin(), items.end());
  if (distinct.size() != items.size()) return std::unexpected(invalid("duplicate list item"));
  return distinct;
}

Result<EngineVersion> version(std::string_view value) {
  const auto parts = std::ranges::count(value, '.') + 1;
  // Exactly two dots are required, which also keeps `index` within the three slots of `numbers`
  // below.
  if (value.size() > kMaxVersionBytes || parts != 3) {
    return std::unexpected(invalid("version must have three uint32 components"));
  }
  std::array<std::uint32_t, 3> numbers{};
  std::size_t index = 0;
  // The callback can only return a bool, so it hands its error out through this variable.
  std::optional<DistributionError> fault;
  base::detail::each_piece(value, '.', [&](std::string_view part) {
    const bool digits = !part.empty() && std::ranges::all_of(part, [](char c) {
      return c >= '0' && c <= '9';
    });
    // Leading zeros are refused so that each version has one spelling: "1.0.3" passes, "1.02.3"
    // and "1..3" do not.
    if (!digits || (part.size() > 1 && part.front() == '0')) {
      fault = invalid("invalid version component");
      return false;
    }
    std::uint64_t accumulated = 0;
    for (char c : part) {
      accumulated = accumulated * 10 + static_cast<std::uint64_t>(c - '0');
      // Stops at the first digit past the limit, long before 64 bits could wrap.
      if (accumulated > UINT32_MAX) {
        fault = invalid("version component exceeds uint32");
        return false;
      }
    }
    numbers[index++] = static_cast<std::uint32_t>(accumulated);
    return true;
  });
  if (fault) return std::unexpected(std::move(*fault));
  return EngineVersion{numbers[0], numbers[1], numbers[2]};
}

Result<std::uint64_t> add_size(std::uint64_t total, std::uint64_t size) {
  // Testing `size` first keeps the subtraction from wrapping; comparing against the remainder
  // avoids a sum that could overflow.
  if (size > kMaxSize || total > kMaxSize - size) {
    return std::unexpected(invalid("aggregate package size overflow"));
  }
  return total + size;
}

Status require(bool condition, std::string_view message) {
  if (condition) return {};
  return std::unexpected(invalid(message));
}

std::string ascii_lower(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = base::detail::fold(c);
  return folded;
}

// Keeps the inventory's order and any duplicates; the views borrow each entry's path, so the
// inventory must outlive them.
std::vector<std::string_view> paths(std::span<const model::FileEntry> inventory) {
  std::vector<std::string_view> out;
  out.reserve(inventory.size());
  for (const model::FileEntry& entry : inventory) out.emplace_back(entry.path);
  return out;
}

}  // namespace qel::distribution::validation
