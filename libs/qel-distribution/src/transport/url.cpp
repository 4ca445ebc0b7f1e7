/*
 * Parses, resolves and rebuilds URLs of the special schemes. Input runs through Parser, which
 * collects decoded or encoded components, and build() then writes them into one normalised string
 * while recording offsets into it. The Url accessors cut their results out of that string by
 * offset, so the views they return are valid only while the Url lives unchanged. To edit a URL or
 * resolve against a base, Parser::from turns the string back into components, whose text is
 * already encoded and must not be encoded again.
 */
#include "qel/distribution/transport/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "qel/base/utf8.hpp"

namespace qel::distribution::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_slash(char c) { return c == '/' || c == '\\'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that is_hex accepted; another one would give a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The standard's percent-encode sets, as membership tests on one byte.
enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo, FilePath };

// "%" belongs to no set but FilePath, so escapes already present in a parsed URL pass through and
// are not escaped a second time.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // the C0 control set, DEL and non-ASCII
  auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      return query() || c == '\'';
    case EncodeSet::Path:
      // "^" stays literal in paths, as deployed URL parsers keep it.
      return query() || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return query() || c == '?' || c == '^' || c == '`' || c == '{' || c == '}' || c == '/' ||
             c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '|';
    case EncodeSet::FilePath:
      // A local file name is taken literally: "%" and "\" must survive a round trip.
      return in_set(c, EncodeSet::Path) || c == '%' || c == '\\';
  }
  return false;
}

// Appends to out and works byte by byte, so a non-ASCII character becomes one escape for each of
// its UTF-8 bytes: "é" gives "%C3%A9".
void percent_encode(std::string_view text, EncodeSet set, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

// A "%" without two hex digits after it is kept as it stands, so "100%" decodes to itself. The
// result can hold arbitrary bytes, NUL included, which is why callers check it afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || scheme == "file" || scheme == "ws" ||
         scheme == "wss" || scheme == "ftp";
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The escaped spellings count as dots too; otherwise "%2e%2e" would stay in the path as an
// ordinary segment and could climb once something decoded it.
bool single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// IPv4 number: decimal, octal with a leading "0", hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap also keeps the 64-bit value from overflowing on long input, and it still fails
    // parse_ipv4's range checks, whose largest limit is 2^32.
    if (value > 0xffffffffull) value = 0x100000000ull;  // saturate: too large either way
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() unchecked. Neighbouring
// delimiters give empty parts. The views point into the text passed in, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char delimiter) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(delimiter, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::vector<std::string_view> split_dots(std::string_view text) { return split(text, '.'); }
// The segments of a serialized path given without its leading "/".
std::vector<std::string_view> segments(std::string_view path) { return split(path, '/'); }

// Decides whether a host has to be an IPv4 address, from its last label alone, ignoring one
// trailing dot. "foo.1" therefore goes to parse_ipv4 and fails there, where it might otherwise
// have passed as a name.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  // With four numbers the last must be below 2^8, with one below 2^32. The count is between 1 and
  // 4 here, so the shift stays in range.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// The byte at `i`, or NUL past the end, so that a look ahead needs no bounds check.
char byte_at(std::string_view input, std::size_t i) {
  return i < input.size() ? input[i] : '\0';
}

// The dotted IPv4 address that ends an IPv6 address, from `p` to the end, into the two
// pieces from `piece` on: four decimal parts of at most 255, without leading zeros.
bool read_ipv4_tail(std::string_view input, std::size_t p, Ipv6& address, std::size_t& piece) {
  std::size_t seen = 0;
  while (p < input.size()) {
    std::optional<unsigned> v4;
    if (seen > 0) {
      if (byte_at(input, p) == '.' && seen < 4) {
        ++p;
      } else {
        return false;
      }
    }
    if (!is_digit(byte_at(input, p))) return false;
    while (is_digit(byte_at(input, p))) {
      unsigned n = static_cast<unsigned>(byte_at(input, p) - '0');
      if (!v4) {
        v4 = n;
      } else if (*v4 == 0) {
        return false;
      } else {
        *v4 = *v4 * 10 + n;
      }
      if (*v4 > 255) return false;
      ++p;
    }
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
    ++seen;
    if (seen == 2 || seen == 4) ++piece;
  }
  return seen == 4;
}

// Moves the `pieces` read after a "::" at `compress` to the end of the address, so that
// the zeros it stands for lie between.
void expand_compression(Ipv6& address, std::size_t pieces, std::size_t compress) {
  std::size_t swaps = pieces - compress;
  for (std::size_t piece = 7; piece != 0 && swaps > 0; --piece, --swaps) {
    std::swap(address[piece], address[compress + swaps - 1]);
  }
}

// The eight pieces of an IPv6 address as written between the brackets, a "::"
// expanded; nothing when it is not one.
std::optional<Ipv6> read_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  if (byte_at(input, p) == ':') {
    if (byte_at(input, p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one piece, left at zero, so it stands for at least one zero piece
    // and compress points just after it.
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (byte_at(input, p) == ':') {
      // A second "::" is refused, since the zeros could not be divided between the two.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && is_hex(byte_at(input, p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(byte_at(input, p)));
      ++p, ++length;
    }
    if (byte_at(input, p) == '.') {
      // The digits just read as hexadecimal are really the first decimal part, so the tail starts
      // again at p - length. It fills two pieces, hence piece may be at most 6.
      if (length == 0 || piece > 6 || !read_ipv4_tail(input, p - length, address, piece))
        return std::nullopt;
      break;
    }
    if (byte_at(input, p) == ':') {
      ++p;
      // A single colon at the end promises a piece that does not follow. The "::" in "1::" passes,
      // as its second colon is handled at the top of the loop.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    expand_compression(address, piece, *compress);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// The address's shortest form: lower-case pieces without leading zeros, the first
// longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const Ipv6& address) {
  // best = 8 means no run was found. Starting from length 1 with a strict comparison leaves a lone
  // zero piece written as "0" and lets the first of two equal runs win.
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one colon is already written, so a second completes the "::"; at
      // the start both are still needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string digits;
    unsigned v = address[i];
    do {
      digits.insert(digits.begin(), hex[v & 0xf]);
      v >>= 4;
    } while (v != 0);
    out += digits;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, UrlError> parse_ipv6(std::string_view input) {
  auto address = read_ipv6(input);
  if (!address) return std::unexpected(UrlError::InvalidIpv6Address);
  return serialize_ipv6(*address);
}

// The UTS #46 mapping of an internationalised name to its ASCII form, non-transitional
// as the URL standard asks (so "ß" stays a letter of its own).
std::optional<std::string> international_to_ascii(const std::string& domain) {
  char* out = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::string ascii(out);
  idn2_free(out);
  if (ascii.empty()) return std::nullopt;
  return ascii;
}

// Yields the host in the one form used for comparison: percent-decoded, ASCII, lower case, with
// numeric addresses rewritten. "EX%41MPLE.com" gives "example.com".
std::expected<std::string, UrlError> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(UrlError::InvalidIpv6Address);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    auto ascii = international_to_ascii(domain);
    if (!ascii) return std::unexpected(UrlError::InternationalDomain);
    domain = std::move(*ascii);
  }
  // The check comes after decoding and mapping, so a delimiter hidden in an escape is caught:
  // "a%2Fb" decodes to "a/b" and is refused. A "%" still left, as from "%2541", is refused too.
  for (char& ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || ch == '#' || ch == '%' || ch == '/' || ch == ':' || ch == '<' ||
        ch == '>' || ch == '?' || ch == '@' || ch == '[' || ch == '\\' || ch == ']' || ch == '^' ||
        ch == '|')
      return std::unexpected(UrlError::InvalidDomainCharacter);
    ch = lower(ch);
  }
  if (domain.empty()) return std::unexpected(UrlError::EmptyHost);
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

// The components of a URL while it is being parsed or rebuilt.
class Parser {
 public:
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // "" for a file URL's empty host
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::expected<Url, UrlError> run(std::string_view input, const Url* base);
  static Parser from(const Url& url);
  Url build() const;

 private:
  std::optional<UrlError> relative(std::string_view rest, const Url& base);
  std::optional<UrlError> authority(std::string_view rest);
  std::optional<UrlError> file(std::string_view rest, const Url* base);
  // Parses a path (without its leading delimiter), then query and fragment.
  void path_and_after(std::string_view rest);
  void after_path(std::string_view rest);
  void copy_authority(const Parser& base) {
    username = base.username;
    password = base.password;
    host = base.host;
    port = base.port;
  }
};

// Trims spaces and control characters at both ends and drops tabs and line breaks anywhere before
// looking for a scheme. The base may be null; a relative reference then fails.
std::expected<Url, UrlError> Parser::run(std::string_view raw, const Url* base) {
  if (!base::valid_utf8(raw)) return std::unexpected(UrlError::InvalidUtf8);
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view s = input;

  Parser p;
  std::optional<UrlError> error;
  std::size_t i = 0;
  if (!s.empty() && is_alpha(s[0])) {
    i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  }
  // Text up to a colon counts as a scheme even when a host was meant, so "localhost:8080" ends as
  // UnsupportedScheme.
  if (i > 0 && i < s.size() && s[i] == ':') {
    for (char c : s.substr(0, i)) p.scheme += lower(c);
    if (!is_special(p.scheme)) return std::unexpected(UrlError::UnsupportedScheme);
    auto rest = s.substr(i + 1);
    if (p.scheme == "file") {
      // A base of another scheme is withheld, so a file URL cannot inherit a host or path from it.
      error = p.file(rest, base && base->scheme() == "file" ? base : nullptr);
    } else if (base && base->scheme() == p.scheme && !(rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
      error = p.relative(rest, *base);
    } else {
      while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
      error = p.authority(rest);
    }
  } else {
    if (!base) return std::unexpected(UrlError::RelativeUrlWithoutBase);
    p.scheme = std::string(base->scheme());
    error = p.scheme == "file" ? p.file(s, base) : p.relative(s, *base);
  }
  if (error) return std::unexpected(*error);
  return p.build();
}

// Resolves a reference against a base of the same scheme. The base's fragment is not carried over,
// and its query survives only for an empty reference or one that starts with "#".
std::optional<UrlError> Parser::relative(std::string_view rest, const Url& base_url) {
  Parser base = from(base_url);
  if (rest.empty()) {
    copy_authority(base);
    path = base.path;
    query = base.query;
    return std::nullopt;
  }
  if (is_slash(rest[0])) {
    if (rest.size() >= 2 && is_slash(rest[1])) {
      while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
      return authority(rest);
    }
    copy_authority(base);
    path_and_after(rest.substr(1));
    return std::nullopt;
  }
  copy_authority(base);
  if (rest[0] == '?' || rest[0] == '#') {
    path = base.path;
    if (rest[0] == '#') query = base.query;
    after_path(rest);
    return std::nullopt;
  }
  path = base.path;
  // The base's last segment is its file name and gives way to the reference: "../b" against
  // "/x/y/z" leaves x and y, then ".." removes y, giving "/x/b".
  if (!path.empty()) path.pop_back();
  path_and_after(rest);
  return std::nullopt;
}

// Needs scheme to be set already, because the default port depends on it. The text starts at the
// credentials or host, its leading slashes already removed.
std::optional<UrlError> Parser::authority(std::string_view rest) {
  auto end = rest.find_first_of("/\\?#");
  auto auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last "@" ends the credentials, so an earlier one belongs to them and is escaped as "%40".
  // Splitting at the first would take a different host.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    auto credentials = auth.substr(0, at);
    auth = auth.substr(at + 1);
    auto colon = credentials.find(':');
    percent_encode(credentials.substr(0, colon), EncodeSet::Userinfo, username);
    if (colon != std::string_view::npos)
      percent_encode(credentials.substr(colon + 1), EncodeSet::Userinfo, password);
  }
  // Colons inside brackets belong to an IPv6 address and must not start the port.
  bool brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t k = 0; k < auth.size(); ++k) {
    if (auth[k] == '[') brackets = true;
    if (auth[k] == ']') brackets = false;
    if (auth[k] == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  auto host_text = auth.substr(0, colon);
  if (host_text.empty()) return UrlError::EmptyHost;
  if (colon != std::string_view::npos) {
    auto port_text = auth.substr(colon + 1);
    if (!port_text.empty()) {
      std::uint32_t value = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return UrlError::InvalidPort;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value from overflowing on a long port.
        if (value > 65535) return UrlError::InvalidPort;
      }
      if (default_port(scheme) != value) port = static_cast<std::uint16_t>(value);
    }
  }
  auto parsed = parse_host(host_text);
  if (!parsed) return parsed.error();
  host = std::move(*parsed);
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  path_and_after(rest);
  return std::nullopt;
}

// File URLs have no credentials or port here: the whole authority goes to parse_host, which
// refuses ":" and "@" outside brackets. An empty host and "localhost" both become "".
std::optional<UrlError> Parser::file(std::string_view rest, const Url* base_url) {
  host = "";
  std::optional<Parser> base;
  if (base_url) base = from(*base_url);
  if (!rest.empty() && is_slash(rest[0])) {
    if (rest.size() >= 2 && is_slash(rest[1])) {
      rest.remove_prefix(2);
      auto end = rest.find_first_of("/\\?#");
      auto host_text = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
      if (!host_text.empty()) {
        auto parsed = parse_host(host_text);
        if (!parsed) return parsed.error();
        host = *parsed == "localhost" ? "" : std::move(*parsed);
      }
      if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
      path_and_after(rest);
      return std::nullopt;
    }
    // "/a" replaces the base's path but stays on its host.
    if (base) host = base->host;
    path_and_after(rest.substr(1));
    return std::nullopt;
  }
  if (base) {
    host = base->host;
    path = base->path;
    if (rest.empty()) {
      query = base->query;
      return std::nullopt;
    }
    if (rest[0] == '?' || rest[0] == '#') {
      if (rest[0] == '#') query = base->query;
      after_path(rest);
      return std::nullopt;
    }
    if (!path.empty()) path.pop_back();
  }
  path_and_after(rest);
  return std::nullopt;
}

// Appends to whatever path the caller has left in place. "a/./b/../c/" on an empty path leaves a,
// c and an empty last segment, written as "/a/c/".
void Parser::path_and_after(std::string_view rest) {
  auto end = rest.find_first_of("?#");
  auto text = rest.substr(0, end);
  std::size_t start = 0;
  for (;;) {
    std::size_t k = start;
    while (k < text.size() && !is_slash(text[k])) ++k;
    auto segment = text.substr(start, k - start);
    bool last = k == text.size();
    if (double_dot(segment)) {
      // At the root there is nothing to remove, so surplus ".." segments are dropped.
      if (!path.empty()) path.pop_back();
      // A dot segment at the end names a directory, and the empty segment gives it its trailing
      // slash: "a/b/.." becomes "/a/".
      if (last) path.emplace_back();
    } else if (single_dot(segment)) {
      if (last) path.emplace_back();
    } else {
      std::string encoded;
      percent_encode(segment, EncodeSet::Path, encoded);
      path.push_back(std::move(encoded));
    }
    if (last) break;
    start = k + 1;
  }
  after_path(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
}

// Expects nothing, or text starting with "?" or "#". A query already copied from a base is kept
// when the text starts with "#".
void Parser::after_path(std::string_view rest) {
  if (!rest.empty() && rest[0] == '?') {
    auto hash = rest.find('#');
    // The component is created even when its text is empty, so "/a?" keeps its question mark and
    // differs from "/a".
    query.emplace();
    percent_encode(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                   EncodeSet::SpecialQuery, *query);
    rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
  }
  if (!rest.empty() && rest[0] == '#') {
    fragment.emplace();
    percent_encode(rest.substr(1), EncodeSet::Fragment, *fragment);
  }
}

Parser Parser::from(const Url& url) {
  Parser p;
  p.scheme = std::string(url.scheme());
  p.username = std::string(url.username());
  if (auto pw = url.password()) p.password = std::string(*pw);
  // The "://" test tells a file URL's empty host from no host at all; the offsets are equal in
  // both cases.
  if (url.host_end_ >= url.host_begin_ && url.serialization_.compare(url.scheme_end_, 3, "://") == 0)
    p.host = url.serialization_.substr(url.host_begin_, url.host_end_ - url.host_begin_);
  p.port = url.port_;
  auto path = url.path();
  // A built path starts with "/", so removing one character is valid.
  path.remove_prefix(1);
  for (auto segment : segments(path)) p.path.emplace_back(segment);
  if (auto q = url.query()) p.query = std::string(*q);
  if (auto f = url.fragment()) p.fragment = std::string(*f);
  return p;
}

Url Parser::build() const {
  Url url;
  std::string& s = url.serialization_;
  s = scheme;
  url.scheme_end_ = s.size();
  s += ':';
  if (host) {
    s += "//";
    url.username_begin_ = s.size();
    s += username;
    url.username_end_ = s.size();
    // An empty password is dropped with its colon, and the "@" goes too when the user name is
    // empty as well.
    if (!password.empty()) {
      s += ':';
      url.password_begin_ = s.size();
      s += password;
      url.password_end_ = s.size();
    }
    if (!username.empty() || !password.empty()) s += '@';
    url.host_begin_ = s.size();
    s += *host;
    url.host_end_ = s.size();
    url.port_ = port;
    if (port) s += ':' + std::to_string(*port);
  } else {
    url.username_begin_ = url.username_end_ = url.host_begin_ = url.host_end_ = s.size();
  }
  url.path_begin_ = s.size();
  for (const auto& segment : path) s += '/' + segment;
  if (path.empty()) s += '/';
  if (query) {
    s += '?';
    url.query_begin_ = s.size();
    s += *query;
  }
  if (fragment) {
    s += '#';
    url.fragment_begin_ = s.size();
    s += *fragment;
  }
  return url;
}

std::string_view display(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::InternationalDomain:
      return "invalid international domain name";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::UnsupportedScheme: return "unsupported URL scheme";
    case UrlError::InvalidUtf8: return "URL is not valid UTF-8";
    case UrlError::NotAFilePath: return "not an absolute file path";
  }
  return "invalid URL";
}

// The parser uses this to leave out a redundant port and port_or_default() to put it back, so both
// have to agree.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  return Parser::run(input, base);
}

std::expected<Url, UrlError> Url::from_file_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::unexpected(UrlError::NotAFilePath);
  Parser p;
  p.scheme = "file";
  p.host = "";
  path.remove_prefix(1);
  for (auto segment : segments(path)) {
    // Parsing the finished URL again would resolve dot segments and name another file, so they are
    // refused here.
    if (segment == "." || segment == "..") return std::unexpected(UrlError::NotAFilePath);
    std::string encoded;
    percent_encode(segment, EncodeSet::FilePath, encoded);
    p.path.push_back(std::move(encoded));
  }
  return p.build();
}

// Keeps the other components, query and fragment included. The path must already be
// percent-encoded and free of "?" and "#", as it is neither encoded nor searched for dot segments.
Url Url::with_path(std::string_view path) const {
  Parser p = Parser::from(*this);
  p.path.clear();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (auto segment : segments(path)) p.path.emplace_back(segment);
  return p.build();
}

std::string_view Url::scheme() const { return std::string_view(serialization_).substr(0, scheme_end_); }

std::string_view Url::username() const {
  return std::string_view(serialization_).substr(username_begin_, username_end_ - username_begin_);
}

std::optional<std::string_view> Url::password() const {
  if (!password_begin_) return std::nullopt;
  return std::string_view(serialization_).substr(*password_begin_, password_end_ - *password_begin_);
}

// A file URL's empty host is reported as no host, which to_file_path() relies on to recognise a
// local file.
std::optional<std::string_view> Url::host() const {
  if (host_end_ == host_begin_) return std::nullopt;
  return std::string_view(serialization_).substr(host_begin_, host_end_ - host_begin_);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme());
}

std::string_view Url::path() const {
  std::size_t end = query_begin_ ? *query_begin_ - 1 : fragment_begin_ ? *fragment_begin_ - 1 : serialization_.size();
  return std::string_view(serialization_).substr(path_begin_, end - path_begin_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_begin_) return std::nullopt;
  std::size_t end = fragment_begin_ ? *fragment_begin_ - 1 : serialization_.size();
  return std::string_view(serialization_).substr(*query_begin_, end - *query_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_begin_) return std::nullopt;
  return std::string_view(serialization_).substr(*fragment_begin_);
}

Origin Url::origin() const {
  Origin o{std::string(scheme()), std::nullopt, port_or_default()};
  if (auto h = host()) o.host = std::string(*h);
  return o;
}

// Leaves query and fragment out of account, so a caller that cares must check them itself.
std::optional<std::string> Url::to_file_path() const {
  if (scheme() != "file" || host()) return std::nullopt;
  auto encoded = path();
  // An escaped slash would decode into a separator: "/a%2Fb" would name b in directory a, not one
  // file name holding a slash.
  for (std::size_t i = 0; i + 2 < encoded.size(); ++i)
    if (encoded[i] == '%' && encoded[i + 1] == '2' && lower(encoded[i + 2]) == 'f') return std::nullopt;
  auto decoded = percent_decode(encoded);
  // A C file API would stop at the NUL and open a shorter path than the one given.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace qel::distribution::url
