// libFuzzer target for the extractor: the central-directory reading and the overlap
// check on the raw bytes, then the whole extraction (re-verification, structure and
// entry checks, writing) of the bytes as an archive file, against an inventory made
// from the names the archive itself lists, so that inputs get past the first checks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "qel/base/digest.hpp"
#include "qel/distribution/staging/staging.hpp"
#include "zip_directory.hpp"

namespace sfs = std::filesystem;
using namespace qel::distribution;

namespace {

// The run's own directory, removed when the fuzzer exits.
struct WorkDir {
  sfs::path path;
  WorkDir() {
    std::string pattern = (sfs::temp_directory_path() / "qel-extract-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~WorkDir() {
    std::error_code ignored;
    sfs::remove_all(path, ignored);
  }
};

const sfs::path& work() {
  static const WorkDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto directory = staging::detail::read_zip_directory(
      [&](std::uint64_t offset, std::span<char> into) {
        if (offset > bytes.size() || into.size() > bytes.size() - offset) return false;
        std::memcpy(into.data(), bytes.data() + offset, into.size());
        return true;
      },
      bytes.size(), 4096);
  if (!directory || directory->too_many) return 0;
  (void)staging::detail::entries_overlap(*directory);

  std::vector<model::FileEntry> inventory;
  for (const auto& r : directory->records) {
    if (r.name.empty() || r.name.back() == '/' || inventory.size() >= 64) continue;
    inventory.push_back({r.name, r.size, qel::base::sha256_hex(""), 0644});
  }
  const sfs::path archive = work() / "archive.zip";
  const sfs::path out = work() / "out";
  std::error_code ec;
  sfs::remove_all(out, ec);
  sfs::create_directory(out, ec);
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const model::Target target{"fuzz.zip", bytes.size(), qel::base::sha256_hex(bytes)};
  (void)staging::extract_archive(target, inventory, archive, out);
  // Nothing may appear beside the destination.
  for (const auto& entry : sfs::directory_iterator(work()))
    if (entry.path() != archive && entry.path() != out) std::abort();
  return 0;
}
