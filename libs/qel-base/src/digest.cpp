/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL, in one call or piece by piece, and
 * checks content against an expected size and digest. Lengths are compared before the digest is
 * finished, so content of the wrong length is refused without finishing it. Digests are compared
 * as exact text, so an expected digest in upper case never matches.
 */
#include "qel/base/digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "qel/base/fs.hpp"

namespace qel::base {

namespace {

std::string to_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace

bool is_lower_hex(std::string_view text) {
  // By table: a cache listing checks many thousand names.
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'f'; ++c) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  // An empty text passes; `is_sha256_hex` rules it out by its length test.
  bool ok = true;
  for (const char c : text) ok &= table[static_cast<unsigned char>(c)];
  return ok;
}

bool is_sha256_hex(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(digest, length);
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::optional<std::string> hex;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  // OpenSSL allows one finalization per initialization, so the text is kept and later calls return
  // it again. No `update` may follow the first call.
  if (!state_->hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &length);
    state_->hex = to_hex(digest, length);
  }
  return *state_->hex;
}

bool same_content(std::uint64_t length, Sha256& hash, std::uint64_t size, std::string_view sha256) {
  return length == size && hash.hex() == sha256;
}

bool same_content(std::string_view bytes, std::uint64_t size, std::string_view sha256) {
  if (bytes.size() != size) return false;
  Sha256 hash;
  hash.update(bytes);
  return same_content(bytes.size(), hash, size, sha256);
}

Result<bool> content_matches(int fd, std::uint64_t size, std::string_view sha256, std::size_t chunk,
                             const std::function<Status()>& before_read) {
  Sha256 hash;
  std::string buffer(chunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    // Runs before every read, the one that finds the end included; its error ends the comparison.
    if (before_read)
      if (Status go = before_read(); !go) return std::unexpected(std::move(go.error()));
    QEL_TRY_ASSIGN(const std::size_t n, fs::read_some(fd, buffer.data(), buffer.size()));
    if (n == 0) break;
    // `total` never exceeds `size`, so the subtraction cannot wrap. With size 10 and 8 bytes read,
    // a read of 3 exceeds the 2 left and ends the work early.
    if (n > size - total) return false;
    total += n;
    hash.update(std::string_view(buffer.data(), n));
  }
  return same_content(total, hash, size, sha256);
}

}  // namespace qel::base
