// SHA-256 in lower-case hexadecimal: the one digest form of the system (targets,
// archives, root identities, requirement bindings). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qel::distribution {

// The lower-case hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// The same, computed piece by piece, for data that never sits in memory whole. One
// thread at a time; `hex` ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

}  // namespace qel::distribution
