// Internal: opening and hashing the files of local plugin trees once their paths have
// passed `inspect_path`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::plugin::local::detail {

// The regular file at `path` (absolute), opened for reading inside its parent directory,
// which is reached from "/" without following any link, and without blocking on a FIFO; a link or anything but a regular
// file found there is "unexpected local plugin path type: {path}".
Result<base::fs::Fd> open_regular(const std::filesystem::path& path);

// The bytes of the regular file at `path` (absolute), at most `limit`, read inside its
// parent directory, reached from "/" without following any link; a longer file is "metadata file exceeds limit".
Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit);
// The same, going on from the nearest directory `opened` holds (opened from "/" the
// same way) when one is given. Whatever it cannot open is walked again from "/", so a
// refusal names the component that fails as above.
Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit,
                                 base::fs::DirectoryCache* opened);

// The parent of the absolute `path` relative to "/", "/"-separated, the way a
// directory cache names it; none for a relative path or one that climbs with "..".
std::optional<std::string> relative_parent(const std::filesystem::path& path);

// The size of the open file.
Result<std::uint64_t> file_size(int fd);

}  // namespace qel::distribution::plugin::local::detail
