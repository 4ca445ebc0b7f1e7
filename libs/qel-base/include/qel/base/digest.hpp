// SHA-256 in lower-case hexadecimal: the one digest form of the system (targets,
// archives, root identities, requirement bindings). Pure and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qel::distribution {

// The lower-case hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// The same digest over bytes that arrive in pieces (files streamed through a buffer).
// One value hashes one stream; `hex` ends it, and later calls give the same text (so
// that the several checks of one stream share one computation).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::distribution
