// Internal: the small POSIX pieces staging, publishing and inspection share: the
// file-system layer's descriptor, the failure values built from errno with what was
// being done, and a bounded read that reads one byte past its limit and leaves the
// judgement to the caller.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "qel/distribution/base/fs.hpp"
#include "qel/distribution/base/result.hpp"

namespace qel::distribution::staging::detail {

// The file-system layer's owning descriptor.
using UniqueFd = qel::distribution::fs::Fd;

// An I/O failure: `what` followed by the system's text for `error`.
std::unexpected<DistributionError> io_failure(std::string what, int error = errno);
// An `Invalid` failure with `message`.
std::unexpected<DistributionError> refuse(std::string message);

// At most `limit` + 1 bytes of the file at `path` (following links), enough to tell
// that it is longer than `limit`. Open and read failures are I/O failures.
Result<std::string> read_at_most(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace qel::distribution::staging::detail
