/*
 * Computes SHA-256 as lower-case hexadecimal through OpenSSL, either over one buffer or over
 * pieces fed in order to a context the object owns; both ways end in the same formatter.
 */
#include "qel/distribution/base/digest.hpp"

#include <openssl/evp.h>

namespace qel::distribution {

namespace {

std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0x0f becomes "0f" and a 32-byte digest gives 64 characters.
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_of(digest, length);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

// Finalises the context, which is not initialised again, so call it once, after the last update.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  return hex_of(digest, length);
}

}  // namespace qel::distribution
