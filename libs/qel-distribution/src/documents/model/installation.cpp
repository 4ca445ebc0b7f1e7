/*
 * Reads an installation manifest and compares it with a release. parse_installation checks the
 * document by itself; matches_release then takes the release and its target and works out the
 * component set anew through release.plan(). read_uuid accepts several spellings and
 * canonical_uuid writes just one, which lets parse_installation tell whether the id was in
 * canonical form.
 */
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "qel/base/decode.hpp"
#include "qel/base/folded.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution {

namespace {

using model::Uuid;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens after the 8th, 12th, 16th and 20th digit when
// `hyphenated`.
std::optional<Uuid> uuid_digits(std::string_view text, bool hyphenated) {
  // With the length fixed, the loop meets at most 32 digits, so digit / 2 stays within 0 to 15.
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These are text positions, not digit counts: each hyphen shifts what follows by one, so the
    // hyphen after the 12th digit is at 13.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair is shifted up by the second: for "a7" the byte becomes 0x0a, then
    // 0xa7.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] << 4 | v);
    ++digit;
  }
  return out;
}

}  // namespace

namespace model {

std::optional<Uuid> read_uuid(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  // The accepted lengths 32, 36, 38 and 45 all differ, so the length alone picks the form to try.
  if (text.size() == 32) return uuid_digits(text, false);
  if (text.size() == 36) return uuid_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return uuid_digits(text.substr(1, 36), true);
  if (text.size() == urn.size() + 36 && base::detail::FoldedEqual{}(text.substr(0, urn.size()), urn))
    return uuid_digits(text.substr(urn.size()), true);
  return std::nullopt;
}

std::string canonical_uuid(const Uuid& uuid) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Counted in bytes, two digits each, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[uuid[i] >> 4];
    out += hex[uuid[i] & 0xf];
  }
  return out;
}

}  // namespace model

namespace validation {

using model::canonical_uuid;
using model::read_uuid;


Result<model::InstallationManifest> parse_installation(std::string_view bytes) {
  constexpr std::size_t kMaxComponents = 128;
  auto manifest = base::decode::decode<model::InstallationManifest>(bytes, cap::installation);
  if (!manifest) return manifest;
  const model::InstallationManifest& m = *manifest;
  if (m.schema_version != 1) return std::unexpected(invalid("unsupported installation schema"));
  const auto uuid = read_uuid(m.installation_id);
  if (!uuid) return std::unexpected(invalid("invalid installation UUID"));
  // Comparing with the rewritten form refuses uppercase digits, braces, the URN prefix and missing
  // hyphens, so one installation has one spelling. Uuid{} is all zeros, the nil UUID.
  if (*uuid == Uuid{} || canonical_uuid(*uuid) != m.installation_id)
    return std::unexpected(invalid("installation UUID must be canonical and nonzero"));
  QEL_TRY(identifier(m.release_id));
  QEL_TRY(target(m.release_manifest));
  QEL_TRY(validate_build(m.build));
  QEL_TRY(relative_path(m.binary_directory));
  if (m.components.empty()) return std::unexpected(invalid("empty installation component set"));
  QEL_TRY(identifiers(m.components, kMaxComponents));
  return manifest;
}

}  // namespace validation

namespace model {

Status InstallationManifest::matches_release(const ReleaseManifest& release,
                                             const Target& verified_under) const {
  if (release_manifest != verified_under || release_id != release.release_id ||
      build != release.build || binary_directory != release.binary_directory)
    return std::unexpected(invalid("installation metadata does not match verified release"));
  // plan() validates the release first and fails on a component the release does not have; that
  // error is passed on as it is.
  auto plan = release.plan(components);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Sets make the comparison independent of order. Recorded components without "runtime" or
  // without a dependency fail, because the plan adds them.
  const std::set<std::string_view> recorded(components.begin(), components.end());
  const std::set<std::string_view> planned(plan->components.begin(), plan->components.end());
  if (recorded != planned)
    return std::unexpected(invalid("installation component closure incomplete"));
  return {};
}

}  // namespace model
}  // namespace qel::distribution
