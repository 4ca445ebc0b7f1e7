// Internal: the libcrypto side of the update-framework client: public keys of the
// three supported schemes, signature checks and the digests of metadata and targets.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tuf/metadata.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace qel::distribution::tuf {

// A parsed public key. `identity` stands for the key whatever its encoding: two key
// ids that carry the same key, in one encoding or in two, have the same identity,
// which is what a threshold counts.
class PublicKey {
 public:
  enum class Scheme { Ed25519, EcdsaP256Sha256, RsaPssSha256 };
  PublicKey(EVP_PKEY* key, Scheme scheme, std::string identity);
  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  const std::string& identity() const { return identity_; }
  // True when `signature` (raw bytes) is a valid signature of `message`.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  EVP_PKEY* key_;
  Scheme scheme_;
  std::string identity_;
};

// The key of a key object's `keytype`, `scheme` and `keyval.public`, or the reason
// it is not supported.
std::expected<std::shared_ptr<const PublicKey>, std::string> parse_public_key(
    std::string_view keytype, std::string_view scheme, std::string_view public_value);

// Hex helpers: lower-case output; input of either case.
std::string to_hex(std::string_view bytes);
std::expected<std::string, std::string> from_hex(std::string_view hex);

// An incremental digest of one of the hash algorithms metadata may name.
class Digest {
 public:
  // Nothing for an algorithm the client does not know.
  static std::unique_ptr<Digest> make(std::string_view algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view bytes);
  // Lower-case hexadecimal of the digest; ends the computation.
  std::string hex();

 private:
  explicit Digest(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  EVP_MD_CTX* ctx_;
};

}  // namespace qel::distribution::tuf
