// Incremental SHA-256 for streamed archives (the one-shot form is in digest.hpp).
#pragma once

#include <cstddef>
#include <string>

#include <openssl/evp.h>

namespace qel::distribution::download {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t length);
  // The lower-case hexadecimal digest; the value is spent afterwards.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

// Writes all of `length` bytes; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t length);

}  // namespace qel::distribution::download
