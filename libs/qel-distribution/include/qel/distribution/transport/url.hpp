// Absolute URLs of the schemes the distribution code meets: "https" for remote
// repositories, "file" for local ones, and "http" (and the other special schemes)
// only so that they can be recognised and refused by their callers.
//
// Parsing follows the URL standard's basic parser for special schemes: scheme and
// host are lower-cased, a default port is dropped, "." and ".." segments are
// resolved, "\" counts as "/", and path, query, fragment and credentials are
// percent-encoded with the standard's encode sets. An empty query or fragment is
// kept as present ("https://h/?" differs from "https://h/"). Input must be valid
// UTF-8. An internationalised host name is turned into its ASCII form by the UTS #46
// mapping (libidn2, non-transitional); a name that mapping refuses is
// `UrlError::InternationalDomain`. libidn2 is stricter than the standard in one
// respect: it refuses labels with "--" in the third and fourth places. Schemes other
// than the special ones are refused as `UrlError::UnsupportedScheme`.
//
// A `Url` is an immutable value; its accessors view its serialization.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::distribution::url {

enum class UrlError : std::uint8_t {
  EmptyHost,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  InternationalDomain,
  RelativeUrlWithoutBase,
  UnsupportedScheme,
  InvalidUtf8,
  NotAFilePath,
};

// The error's text, such as "relative URL without a base".
std::string_view display(UrlError error);

// Scheme, host and port of a URL; `port` is the explicit port or the scheme's
// default (absent for "file").
struct Origin {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};

class Url {
 public:
  // Parses `input` as an absolute URL, or as a reference relative to `base`.
  static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
  // The file URL of an absolute local path; a trailing "/" is kept. Fails with
  // `NotAFilePath` for a relative path or one holding a NUL byte.
  static std::expected<Url, UrlError> from_file_path(std::string_view path);

  // Resolves `reference` against this URL ("metadata/" against a base ending in "/").
  std::expected<Url, UrlError> join(std::string_view reference) const {
    return parse(reference, this);
  }

  // The same URL with its serialized path replaced. `path` must already be in
  // serialized form (percent-encoded, beginning with "/"), such as a recombination of
  // pieces of serialized paths.
  Url with_path(std::string_view path) const;

  const std::string& as_string() const { return serialization_; }
  std::string_view scheme() const;
  std::string_view username() const;
  // Absent when the URL has no password (also when it has an empty one: the
  // standard does not keep an empty password).
  std::optional<std::string_view> password() const;
  // The serialized host; absent for a file URL with an empty host.
  std::optional<std::string_view> host() const;
  // The explicit port; a default port is never kept.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  // The serialized path, always beginning with "/".
  std::string_view path() const;
  // Without the "?"/"#"; absent when there is none, empty when present but empty.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  Origin origin() const;

  // The percent-decoded path of a file URL with an empty host, or nothing when the
  // URL is no such URL or its path decodes to a NUL byte or an encoded "/".
  std::optional<std::string> to_file_path() const;

  bool operator==(const Url& other) const { return serialization_ == other.serialization_; }

 private:
  friend class Parser;
  Url() = default;

  // Offsets into the serialization: scheme is [0, scheme_end); "//" follows it when
  // there is an authority; username [username_begin, username_end); password
  // [password_begin, password_end) when present; host [host_begin, host_end);
  // path starts at path_begin; query and fragment start after their delimiter.
  std::string serialization_;
  std::size_t scheme_end_ = 0;
  std::size_t username_begin_ = 0;
  std::size_t username_end_ = 0;
  std::optional<std::size_t> password_begin_;
  std::size_t password_end_ = 0;
  std::size_t host_begin_ = 0;
  std::size_t host_end_ = 0;
  std::optional<std::uint16_t> port_;
  std::size_t path_begin_ = 0;
  std::optional<std::size_t> query_begin_;
  std::optional<std::size_t> fragment_begin_;
};

// The default port of a special scheme ("https" 443, "http" 80, "ws" 80, "wss"
// 443, "ftp" 21); nothing for "file" and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace qel::distribution::url
