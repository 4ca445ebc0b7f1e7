// SHA-256 in lower-case hexadecimal: the one digest form of the system (targets,
// archives, root identities, requirement bindings). Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"

namespace qel::base {

// Whether `text` is made of lower-case hexadecimal digits only (0 to 9, a to f).
bool is_lower_hex(std::string_view text);
// Whether `text` is a digest in its one form: 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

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

// Whether `length` bytes hashed into `hash` are the `size` bytes whose digest is
// `sha256`: the one rule by which a file is held against its signed size and digest,
// whether it is read back (`content_matches`) or hashed as it is written. Ends `hash`.
bool same_content(std::uint64_t length, Sha256& hash, std::uint64_t size, std::string_view sha256);
// The same for bytes held whole (hashed only when the size already agrees).
bool same_content(std::string_view bytes, std::uint64_t size, std::string_view sha256);

// Whether the file open as `fd` holds, from its current offset to its end, exactly
// `size` bytes whose digest is `sha256`. It is read in reads of `chunk` bytes and the
// reading stops as soon as the bytes pass `size`, so a file grown past it is never read
// whole. `before_read`, when given, is asked before every read and its failure
// returned (a cancellation). A failed read is `Io` with the system's text.
Result<bool> content_matches(int fd, std::uint64_t size, std::string_view sha256, std::size_t chunk = 65536,
                             const std::function<Status()>& before_read = {});

}  // namespace qel::base
