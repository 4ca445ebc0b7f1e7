// SHA-256 in lower-case hexadecimal: the one digest form of the system (targets,
// archives, root identities, requirement bindings). Pure and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qel::distribution {

// The lower-case hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes given piece by piece, for files streamed without being held.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The lower-case hexadecimal digest of everything given; ends the computation.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::distribution
