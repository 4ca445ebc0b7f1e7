/*
 * Wraps libcrypto for the TUF client: it turns key text into `PublicKey` handles, checks
 * signatures with them, and converts and hashes bytes. `parse_public_key` picks a parser by key
 * type and scheme; that parser reads PEM or hex into an `EVP_PKEY`, checks its kind, and passes it
 * to `make`, which derives the identity and hands ownership to a shared `PublicKey`. Until that
 * handover each parser must free the key on its own failure paths. `Digest` stands apart: create
 * it with `make`, feed it with `update`, and finish once with `hex`.
 */
#include "crypto.hpp"

#include <optional>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace qel::distribution::tuf {

namespace {

constexpr std::string_view kPemHeader = "-----BEGIN PUBLIC KEY-----";

EVP_PKEY* read_pem(std::string_view pem) {
  // The memory BIO reads straight from the caller's buffer, which needs no terminating zero
  // because the length is passed. The key that comes out is independent of it, so the BIO can go
  // before the return.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

EVP_PKEY* read_der(std::string_view der) {
  // `d2i_PUBKEY` moves the pointer it is given past what it read, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

// The curve has to be checked apart from the key type: an EC key on another curve, such as
// secp384r1, decodes without error in `read_pem` and `read_der`.
bool is_curve_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
    return false;
  return std::string_view(name, len) == "prime256v1";
}

using KeyOutcome = std::expected<std::shared_ptr<const PublicKey>, std::string>;

// The big-endian bytes of a key's integer parameter `name`, `width` bytes long when
// given (left-padded), else as short as the number allows.
std::optional<std::string> integer_param(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return std::nullopt;
  // Without a width the number decides: an RSA exponent of 65537 takes 3 bytes.
  const int size = width > 0 ? width : BN_num_bytes(n);
  std::string out(static_cast<std::size_t>(size), '\0');
  const int written = width > 0
                          ? BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), size)
                          : BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(n);
  // `BN_bn2binpad` returns -1 when the number needs more than `width` bytes, so an oversized value
  // ends here and not as a truncated identity.
  if (written != size) return std::nullopt;
  return out;
}

// What a threshold counts: the key itself, whatever encoding carried it. A point may
// arrive compressed or with its curve spelled out as parameters, and one key must
// not count once per encoding; so the identity is the scheme with the uncompressed
// point, the raw Ed25519 bytes, or the RSA modulus and exponent.
std::optional<std::string> canonical_identity(EVP_PKEY* key, PublicKey::Scheme scheme) {
  switch (scheme) {
    case PublicKey::Scheme::Ed25519: {
      unsigned char raw[32];
      size_t len = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw)
        return std::nullopt;
      return "ed25519:" + std::string(reinterpret_cast<const char*>(raw), len);
    }
    case PublicKey::Scheme::EcdsaP256Sha256: {
      // Both coordinates are padded to 32 bytes. A coordinate that happens to start with a zero
      // byte would otherwise come out as 31 bytes, and the border between x and y would no longer
      // be fixed.
      auto x = integer_param(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
      auto y = integer_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
      if (!x || !y) return std::nullopt;
      return "p256:\x04" + *x + *y;
    }
    case PublicKey::Scheme::RsaPssSha256: {
      auto n = integer_param(key, OSSL_PKEY_PARAM_RSA_N);
      auto e = integer_param(key, OSSL_PKEY_PARAM_RSA_E);
      if (!n || !e) return std::nullopt;
      // The modulus length first, so that no other pair reads the same.
      return "rsa:" + std::to_string(n->size()) + ":" + *n + *e;
    }
  }
  return std::nullopt;
}

// Takes ownership of `key` in either outcome: it is freed when no identity can be derived, and
// otherwise belongs to the returned `PublicKey`. Callers must not touch the key afterwards.
KeyOutcome make(EVP_PKEY* key, PublicKey::Scheme scheme, std::string_view what) {
  auto identity = canonical_identity(key, scheme);
  if (!identity) {
    EVP_PKEY_free(key);
    return std::unexpected("invalid " + std::string(what) + " public key");
  }
  return std::make_shared<const PublicKey>(key, scheme, std::move(*identity));
}

KeyOutcome parse_ed25519(std::string_view value) {
  EVP_PKEY* key = nullptr;
  if (value.starts_with(kPemHeader)) {
    key = read_pem(value);
  } else {
    auto raw = from_hex(value);
    // 32 bytes means 64 hex digits; the length is settled here because the call below passes a
    // fixed 32.
    if (!raw || raw->size() != 32)
      return std::unexpected("ed25519 public key is not 32 bytes of hex");
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(raw->data()), 32);
  }
  // The type is checked again because a PEM block can hold a key of any algorithm. `EVP_PKEY_free`
  // accepts null, so one branch serves both a failed read and a wrong type.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return std::unexpected("invalid ed25519 public key");
  }
  return make(key, PublicKey::Scheme::Ed25519, "ed25519");
}

KeyOutcome parse_ecdsa(std::string_view value) {
  EVP_PKEY* key = nullptr;
  if (value.starts_with(kPemHeader)) {
    key = read_pem(value);
  } else {
    // A hex public key is either a SubjectPublicKeyInfo or a bare curve point.
    auto raw = from_hex(value);
    if (!raw) return std::unexpected("ecdsa public key is neither PEM nor hex");
    // The full structure is tried first; only if that fails are the bytes considered as a bare
    // point.
    key = read_der(*raw);
    if (key == nullptr) {
      static constexpr unsigned char prefix[] = {
          0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
          0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
      // 65 bytes is the length of an uncompressed P-256 point: one marker byte and two 32-byte
      // coordinates. The 26 prefix bytes in front make 91, which go through `read_der` like any
      // other key, so libcrypto still decides whether the point is acceptable.
      if (raw->size() == 65) {
        std::string der(reinterpret_cast<const char*>(prefix), sizeof prefix);
        der += *raw;
        key = read_der(der);
      }
    }
  }
  if (key == nullptr || !is_curve_p256(key)) {
    EVP_PKEY_free(key);
    return std::unexpected("invalid ecdsa-sha2-nistp256 public key");
  }
  return make(key, PublicKey::Scheme::EcdsaP256Sha256, "ecdsa-sha2-nistp256");
}

KeyOutcome parse_rsa(std::string_view value) {
  EVP_PKEY* key = value.starts_with(kPemHeader) ? read_pem(value) : nullptr;
  // There is no hex form for RSA: text without the PEM header leaves `key` null and fails here.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return std::unexpected("invalid RSA public key (PEM expected)");
  }
  // Counts the bits of the modulus; exactly 2048 is accepted.
  if (EVP_PKEY_get_bits(key) < 2048) {
    EVP_PKEY_free(key);
    return std::unexpected("RSA public key shorter than 2048 bits");
  }
  return make(key, PublicKey::Scheme::RsaPssSha256, "RSA");
}

}  // namespace

PublicKey::PublicKey(EVP_PKEY* key, Scheme scheme, std::string identity)
    : key_(key), scheme_(scheme), identity_(std::move(identity)) {}

PublicKey::~PublicKey() {
  EVP_PKEY_free(key_);
}

// Builds a fresh context on each call, so the object itself is not changed. Any libcrypto failure
// during setup yields false, the same answer as a bad signature.
bool PublicKey::verify(std::string_view message, std::string_view signature) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing inside the signature scheme, and libcrypto requires a null digest
  // for it.
  const EVP_MD* md = scheme_ == Scheme::Ed25519 ? nullptr : EVP_sha256();
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key_) == 1;
  // RSA keys default to PKCS#1 v1.5 padding, so PSS has to be chosen after the init call and
  // before verifying. The automatic salt length is recovered from the signature, so signers may
  // use different lengths.
  if (ok && scheme_ == Scheme::RsaPssSha256) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // The one-shot call is needed because Ed25519 does not support incremental updates. Compared
  // with 1 since a failure may be reported as 0 or as a negative number.
  ok = ok && EVP_DigestVerify(
                 ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // `pctx` belongs to `ctx` and is released with it; freeing it separately would free it twice.
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Key type and scheme must agree as a pair; an "rsa" key with scheme "ed25519" falls through to
// the error. `parse_keys` drops that error and keeps the key without a handle.
std::expected<std::shared_ptr<const PublicKey>, std::string> parse_public_key(
    std::string_view keytype, std::string_view scheme, std::string_view public_value) {
  if (keytype == "ed25519" && scheme == "ed25519") return parse_ed25519(public_value);
  if ((keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256") && scheme == "ecdsa-sha2-nistp256")
    return parse_ecdsa(public_value);
  if (keytype == "rsa" && scheme == "rsassa-pss-sha256") return parse_rsa(public_value);
  return std::unexpected("unsupported key type \"" + std::string(keytype) + "\" with scheme \"" +
                         std::string(scheme) + "\"");
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as `unsigned char` keeps the table index within 0 to 15; a negative `char` would
  // shift to a negative index. The byte 0xAB gives 10 and 11, hence "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::expected<std::string, std::string> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length is what makes `hex[i + 1]` valid in the loop. Empty input passes and gives an
  // empty result, so callers that need content must check for it.
  if (hex.size() % 2 != 0) return std::unexpected(std::string("odd number of hex digits"));
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("not a hex digit"));
    // "4F" gives 4 and 15, which combine to the byte 0x4F.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::unique_ptr<Digest> Digest::make(std::string_view algorithm) {
  const EVP_MD* md = algorithm == "sha256"   ? EVP_sha256()
                     : algorithm == "sha384" ? EVP_sha384()
                     : algorithm == "sha512" ? EVP_sha512()
                                             : nullptr;
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Freeing a null context does nothing, so both failures can share this exit.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  // The constructor is private, which rules out `std::make_unique`.
  return std::unique_ptr<Digest>(new Digest(ctx));
}

Digest::~Digest() {
  EVP_MD_CTX_free(ctx_);
}

void Digest::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Digest::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out, &len);
  return to_hex(std::string_view(reinterpret_cast<char*>(out), len));
}

}  // namespace qel::distribution::tuf
