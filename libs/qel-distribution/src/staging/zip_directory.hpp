// Internal: the extractor's own reading of a ZIP archive's central directory.
//
// The ZIP library decompresses entries but neither says where an entry's bytes lie
// nor refuses archives whose entries share bytes or run into the central directory,
// so the extractor reads the directory itself: the end record (and the ZIP64 end
// record its locator points at), every central record with its ZIP64 sizes and
// offset, and every local header, which fixes where each entry's stored bytes begin.
// Nothing is guessed: a directory whose end record is not exactly at the end of the
// file, whose records do not fill the declared size, or whose counts disagree is
// refused. Pure given its byte source; any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/error.hpp"

namespace qel::distribution::staging::detail {

struct ZipRecord {
  std::string name;  // raw bytes, as stored
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  std::uint64_t data_end = 0;  // one past the last stored byte, found from the local header

  // The Unix mode when the record was made on Unix, else 0.
  std::uint32_t unix_mode() const {
    return (made_by >> 8) == 3 ? external_attributes >> 16 : 0;
  }
};

struct ZipDirectory {
  std::vector<ZipRecord> records;  // central-directory order
  std::uint64_t directory_offset = 0;
  // The end record declares more records than the caller can accept; none were read.
  bool too_many = false;
};

// Reads `length` bytes at `offset` into the span; false when they cannot be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<char> into)>;

// The directory of an archive of `file_size` bytes. Failures are `Zip` texts. An
// archive declaring more than `max_records` records is not read further (so that a
// hostile count costs no memory): the result says `too_many`.
Result<ZipDirectory> read_zip_directory(const ReadAt& read, std::uint64_t file_size,
                                        std::uint64_t max_records);

// True when two entries' stored bytes (local header included) overlap, or an entry
// reaches past the start of the central directory.
bool entries_overlap(const ZipDirectory& directory);

}  // namespace qel::distribution::staging::detail
