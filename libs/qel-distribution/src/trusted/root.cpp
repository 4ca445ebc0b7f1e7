// Trusted roots: reading the provisioned root file, its identity, and the rule for
// the maker's official origin.
#include "qel/distribution/error.hpp"
#include "qel/distribution/trusted/trusted.hpp"

#include "provider.hpp"

#include <sys/stat.h>

#include <system_error>

#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"

namespace qel::distribution::trusted {

namespace stdfs = std::filesystem;

// Yields the raw bytes of the root, never an empty string; empty and oversized files share one
// message.
Result<std::string> read_root(const stdfs::path& path) {
  if (auto st = base::fs::status(path, true); !st || !S_ISREG(st->st_mode)) {
    return std::unexpected(invalid("trusted root must be a regular file"));
  }
  auto bytes = base::fs::read_capped(path, kMaxRootBytes);
  if (!bytes) {
    const std::error_code code = bytes.error().io_code();
    // Swapped for something else since the check above.
    if (code == std::errc::invalid_argument) {
      return std::unexpected(invalid("trusted root must be a regular file"));
    }
    if (code == std::errc::file_too_large) return std::unexpected(invalid("invalid trusted root size"));
    // The user chose the file: its failure names it.
    return std::unexpected(base::IoError::at(code, path));
  }
  if (bytes->empty()) return std::unexpected(invalid("invalid trusted root size"));
  return std::move(*bytes);
}

// Hashes the exact bytes, so one changed space yields another identity and with it another state
// directory in `prepare_state`.
std::string root_identity(std::string_view root) {
  return base::sha256_hex(root);
}

// Restricts only bases on the official host: these need the exact origin, an anchor and a root
// whose digest equals it. A base without a host or on another host passes with no further test.
Status verify_official_root(
    const url::Url& base, std::string_view root, std::optional<std::string_view> anchor) {
  auto host = base.host();
  if (!host) return {};
  // Trailing dots name the same DNS host, so they are dropped before comparing; otherwise adding
  // one dot to the official name would skip the checks below.
  std::string_view h = *host;
  while (h.ends_with('.')) h.remove_suffix(1);
  if (h != kOfficialHost) return {};
  if (base.as_string() != kOfficialOrigin) {
    return std::unexpected(
        invalid("use the official QEL distribution origin without an alternate port or path"));
  }
  if (!anchor) {
    return std::unexpected(
        invalid("this Launcher build has no provisioned production trust anchor"));
  }
  if (root_identity(root) != *anchor) {
    return std::unexpected(
        invalid("the supplied root does not match the QEL production trust anchor"));
  }
  return {};
}

Result<std::string> directory_url(const stdfs::path& path) {
  QEL_TRY_ASSIGN(stdfs::path canonical, base::fs::canonical(path));
  if (auto st = base::fs::status(canonical, true); !st || !S_ISDIR(st->st_mode)) {
    return std::unexpected(invalid("TUF repository directory does not exist"));
  }
  std::string text = canonical.string();
  if (!text.ends_with('/')) text += '/';
  auto url = url::Url::from_file_path(text);
  if (!url) return std::unexpected(invalid("invalid repository directory URL"));
  return url->as_string();
}

}  // namespace qel::distribution::trusted
