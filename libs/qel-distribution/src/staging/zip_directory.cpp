/*
 * Turns the tail, central directory and local headers of a ZIP file into checked records. The end
 * record is located first and, where a ZIP64 locator precedes it, its values are replaced by the
 * 64-bit ones. The declared range is then walked record by record, fields holding a marker are
 * widened from the extra data, and each local header is visited to learn where the entry's data
 * ends. The first inconsistency ends the reading with a failure and no partial result. The overlap
 * test runs afterwards on the finished records and relies on the data ends and directory offset
 * set here.
 */
#include "zip_directory.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace qel::distribution::staging::detail {

namespace {

// Signatures are written as the little-endian value of their four bytes: 0x06054b50 is stored as
// 50 4b 05 06.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// These sizes cover the fixed part of each structure; names, extra fields and comments follow it.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 65535;

std::unexpected<DistributionError> fail(std::string text) {
  return std::unexpected(DistributionError::zip(std::move(text)));
}

// Little-endian fields of a byte buffer.
struct Fields {
  std::span<const char> bytes;
  // There is no bounds check, so the caller must hold at least `at + width` bytes. The cast to
  // unsigned char keeps a byte such as 0x80 from being sign-extended over the higher bits. The
  // bytes 50 4b give 0x4b50.
  std::uint64_t get(std::size_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return v;
  }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(get(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(get(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return get(at, 8); }
};

// Reads the central directory front to back through a window of the file.
class Sequential {
 public:
  // Keeps a reference to `read`, which must outlive this object. `begin` must not exceed `end`,
  // since the remaining length is an unsigned difference.
  Sequential(const ReadAt& read, std::uint64_t begin, std::uint64_t end)
      : read_(read), position_(begin), end_(end) {}

  // The next `n` bytes, or nothing when they pass the end or cannot be read.
  bool next(std::size_t n, std::string& out) {
    // Comparing with what remains, rather than adding to the position, cannot overflow.
    if (n > end_ - position_) return false;
    out.resize(n);
    if (n != 0 && !fill(out.data(), n)) return false;
    position_ += n;
    return true;
  }
  bool done() const { return position_ == end_; }

 private:
  // Copies from the window and reloads it as often as needed. A 30-byte name starting 10 bytes
  // before the window's end takes 10 bytes, loads the next window and takes the other 20. `next`
  // has already checked that the range fits, so a reload has at least one byte to read.
  bool fill(char* out, std::size_t n) {
    std::uint64_t at_file = position_;
    while (n > 0) {
      // The window starts out empty, so the first call always loads it.
      if (at_file < window_start_ || at_file >= window_start_ + window_.size()) {
        const std::uint64_t length = std::min<std::uint64_t>(kWindow, end_ - at_file);
        window_.resize(length);
        if (!read_(at_file, window_)) return false;
        window_start_ = at_file;
      }
      const std::size_t at = at_file - window_start_;
      const std::size_t take = std::min(n, window_.size() - at);
      std::memcpy(out, window_.data() + at, take);
      out += take;
      n -= take;
      at_file += take;
    }
    return true;
  }

  static constexpr std::uint64_t kWindow = 256 * 1024;
  const ReadAt& read_;
  std::uint64_t position_;
  std::uint64_t end_;
  std::string window_;
  std::uint64_t window_start_ = 0;
};

struct End {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t position = 0;  // where the (ZIP64) end record starts: the directory ends there
};

// The classic end record gives provisional values, which a ZIP64 record may replace; the checks at
// the bottom apply to whichever set is final.
Result<End> read_end(const ReadAt& read, std::uint64_t file_size) {
  if (file_size < kEndSize) return fail("archive too short for an end of central directory");
  // The end record must sit exactly before its comment at the end of the file: an
  // archive with trailing bytes or two candidate records is not read two ways.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
  std::string tail(tail_size, '\0');
  if (!read(file_size - tail_size, tail)) return fail("cannot read the end of the archive");
  Fields f{tail};
  std::optional<std::size_t> found;
  // Searches backwards from the last place a record fits. The start is one too high because the
  // condition decrements first: a 22-byte file starts at 1 and tests index 0. Signature bytes
  // whose comment length does not reach the file's end are passed over.
  for (std::size_t at = tail_size - kEndSize + 1; at-- > 0;) {
    if (f.u32(at) != kEndSignature) continue;
    if (at + kEndSize + f.u16(at + 20) == tail_size) {
      found = at;
      break;
    }
  }
  if (!found) return fail("end of central directory not found");
  const std::size_t at = *found;
  End end;
  // Converts the index in the tail to a file offset: for 100000 bytes, a tail of 65557 and an
  // index of 65535, the record is at 99978.
  end.position = file_size - tail_size + at;
  const std::uint16_t disk = f.u16(at + 4), directory_disk = f.u16(at + 6);
  const std::uint16_t disk_entries = f.u16(at + 8), entries = f.u16(at + 10);
  end.entries = entries;
  end.size = f.u32(at + 12);
  end.offset = f.u32(at + 16);
  if (disk_entries != entries) return fail("multi-disk archives are not supported");

  bool zip64 = false;
  // A locator, if there is one, lies directly before the end record.
  if (end.position >= kLocatorSize) {
    std::string locator(kLocatorSize, '\0');
    if (!read(end.position - kLocatorSize, locator)) return fail("cannot read the ZIP64 locator");
    Fields l{locator};
    if (l.u32(0) == kZip64LocatorSignature) {
      zip64 = true;
      if (l.u32(4) != 0 || l.u32(16) > 1) return fail("multi-disk archives are not supported");
      const std::uint64_t record_at = l.u64(8);
      // The first comparison keeps the subtraction in the second from wrapping. With the locator
      // at 1000, the record may start at 944 at the latest.
      if (record_at > end.position - kLocatorSize ||
          end.position - kLocatorSize - record_at < kZip64EndSize)
        return fail("invalid ZIP64 end of central directory offset");
      std::string record(kZip64EndSize, '\0');
      if (!read(record_at, record)) return fail("cannot read the ZIP64 end of central directory");
      Fields r{record};
      if (r.u32(0) != kZip64EndSignature) return fail("invalid ZIP64 end of central directory");
      // The record's own size field counts what follows its first 12 bytes; an
      // extensible data sector must still end where the locator begins.
      if (r.u64(4) + 12 != end.position - kLocatorSize - record_at)
        return fail("invalid ZIP64 end of central directory size");
      if (r.u32(16) != 0 || r.u32(20) != 0 || r.u64(24) != r.u64(32))
        return fail("multi-disk archives are not supported");
      // All three values are replaced, not just those holding a marker, and the directory must now
      // end at the ZIP64 record.
      end.entries = r.u64(32);
      end.size = r.u64(40);
      end.offset = r.u64(48);
      end.position = record_at;
    }
  }
  // Tested only now because the classic disk fields are not consulted when a ZIP64 record exists.
  if (!zip64 && (disk != 0 || directory_disk != 0))
    return fail("multi-disk archives are not supported");
  // All-ones values are markers for ZIP64, so without a locator they cannot be taken as real
  // counts or offsets.
  if (!zip64 && (entries == 0xffff || end.size == 0xffffffff || end.offset == 0xffffffff))
    return fail("ZIP64 end of central directory missing");
  // Offset plus size must meet the end record exactly: at position 1000, an offset of 800 requires
  // a size of 200. Subtracting avoids overflow in the sum.
  if (end.offset > end.position || end.size != end.position - end.offset)
    return fail("central directory does not end where the end record begins");
  return end;
}

// Applies the ZIP64 extended information of a central record to the fields that
// hold their all-ones marker, in the fixed order of the format.
Status apply_zip64(ZipRecord& r, std::string_view extra, bool need_size, bool need_compressed,
                   bool need_offset, bool need_disk) {
  std::size_t at = 0;
  bool seen = false;
  // Each field is a 2-byte id, a 2-byte length and its data. Fields with other ids are skipped,
  // but their lengths must still fit.
  while (at < extra.size()) {
    if (extra.size() - at < 4) return fail("truncated extra field");
    Fields f{std::span<const char>(extra.data() + at, extra.size() - at)};
    const std::uint16_t id = f.u16(0), length = f.u16(2);
    if (length > extra.size() - at - 4) return fail("truncated extra field");
    if (id == 0x0001) {
      // A second field would overwrite the values taken from the first.
      if (seen) return fail("repeated ZIP64 extra field");
      seen = true;
      Fields v{std::span<const char>(extra.data() + at + 4, length)};
      std::size_t pos = 0;
      // Only values whose marker is set are consumed, so a position depends on those before it.
      // With size and offset marked, size comes from byte 0 and offset from byte 8.
      auto take = [&](std::uint64_t& into) -> bool {
        if (length - pos < 8) return false;
        into = v.u64(pos);
        pos += 8;
        return true;
      };
      if (need_size && !take(r.size)) return fail("truncated ZIP64 extra field");
      if (need_compressed && !take(r.compressed_size)) return fail("truncated ZIP64 extra field");
      if (need_offset && !take(r.local_offset)) return fail("truncated ZIP64 extra field");
      if (need_disk && length - pos < 4) return fail("truncated ZIP64 extra field");
      if (need_disk && v.u32(pos) != 0) return fail("multi-disk archives are not supported");
    }
    at += 4 + length;
  }
  if ((need_size || need_compressed || need_offset || need_disk) && !seen)
    return fail("ZIP64 extra field missing");
  return {};
}

}  // namespace

Result<ZipDirectory> read_zip_directory(const ReadAt& read, std::uint64_t file_size,
                                        std::uint64_t max_records) {
  auto end = read_end(read, file_size);
  if (!end) return std::unexpected(std::move(end.error()));
  // Every record takes at least 46 bytes, so the declared count cannot outgrow the file.
  if (end->entries > end->size / kCentralSize)
    return fail("central directory entry count exceeds its size");

  ZipDirectory directory;
  directory.directory_offset = end->offset;
  // Decided before any memory is reserved. The records stay empty, so the caller must look at
  // `too_many` before trusting an overlap test, which finds nothing here.
  if (end->entries > max_records) {
    directory.too_many = true;
    return directory;
  }
  directory.records.reserve(end->entries);
  Sequential in(read, end->offset, end->position);
  std::string fixed, name, extra, comment;
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    if (!in.next(kCentralSize, fixed)) return fail("truncated central directory");
    Fields f{fixed};
    if (f.u32(0) != kCentralSignature) return fail("invalid central directory record");
    ZipRecord r;
    r.made_by = f.u16(4);
    r.flags = f.u16(8);
    r.method = f.u16(10);
    r.compressed_size = f.u32(20);
    r.size = f.u32(24);
    const std::uint16_t disk = f.u16(34);
    r.external_attributes = f.u32(38);
    r.local_offset = f.u32(42);
    // The order follows the file's layout. The comment is read only to move past it.
    if (!in.next(f.u16(28), name) || !in.next(f.u16(30), extra) || !in.next(f.u16(32), comment))
      return fail("truncated central directory");
    // The marker tests are evaluated before the call, so widening one field cannot change the test
    // of another.
    QEL_TRY(apply_zip64(r, extra, r.size == 0xffffffff, r.compressed_size == 0xffffffff,
                        r.local_offset == 0xffffffff, disk == 0xffff));
    // A marked disk number was already required to be zero in the extra field.
    if (disk != 0 && disk != 0xffff) return fail("multi-disk archives are not supported");
    r.name = std::move(name);

    // The local header fixes where the stored bytes begin.
    if (r.local_offset > directory.directory_offset ||
        directory.directory_offset - r.local_offset < kLocalSize)
      return fail("local header outside the archive data");
    // The check above guarantees that these 30 bytes lie wholly before the central directory.
    std::array<char, kLocalSize> local{};
    if (!read(r.local_offset, local)) return fail("cannot read a local header");
    Fields l{local};
    if (l.u32(0) != kLocalSignature) return fail("invalid local header");
    // Uses the local header's own name and extra lengths, which may differ from the central
    // record's. An offset of 100 with an 8-byte name and no extra field gives 138.
    const std::uint64_t begin = r.local_offset + kLocalSize + l.u16(26) + l.u16(28);
    // The size is compared first so that the subtraction cannot wrap. This bounds the data by the
    // file only; `entries_overlap` tests it against the directory's start.
    if (r.compressed_size > file_size || begin > file_size - r.compressed_size)
      return fail("entry data outside the archive");
    r.data_end = begin + r.compressed_size;
    directory.records.push_back(std::move(r));
  }
  // Bytes left over after the declared number of records are refused.
  if (!in.done()) return fail("central directory size does not match its records");
  return directory;
}

bool entries_overlap(const ZipDirectory& directory) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(directory.records.size());
  for (const ZipRecord& r : directory.records) {
    if (r.data_end > directory.directory_offset) return true;
    ranges.emplace_back(r.local_offset, r.data_end);
  }
  // Once sorted by start, comparing neighbours is enough. Ranges 0 to 100 and 90 to 200 overlap; 0
  // to 100 and 100 to 200 only touch, as the end is exclusive. Gaps are accepted.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return true;
  return false;
}

}  // namespace qel::distribution::staging::detail
