// Internal: the two failures the extractor and the stager share.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/error.hpp"
#include "qel/base/fs.hpp"

namespace qel::distribution::staging::detail {

// A failed system call on `what`, with the `errno` it left.
inline std::unexpected<DistributionError> io_failure(std::string_view what, int error = errno) {
  return std::unexpected(::qel::distribution::fs::io_error(error, what));
}

// Input that is refused as invalid, with `message` as its text.
inline std::unexpected<DistributionError> refuse(std::string message) {
  return std::unexpected(DistributionError::invalid(std::move(message)));
}

}  // namespace qel::distribution::staging::detail
