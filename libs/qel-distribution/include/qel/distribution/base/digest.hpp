// SHA-256 in lower-case hexadecimal: the one digest form of the system (targets,
// archives, root identities, requirement bindings). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qel::distribution {

// The lower-case hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace qel::distribution
