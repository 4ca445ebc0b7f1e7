// Writing a whole buffer to a descriptor, as the transfers do with every piece.
#pragma once

#include <cstddef>

namespace qel::distribution::download {

// Writes all of `length` bytes; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t length);

}  // namespace qel::distribution::download
