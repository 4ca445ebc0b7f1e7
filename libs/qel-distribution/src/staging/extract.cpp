#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/test_hook.hpp"
#include "qel/base/thread.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/staging/staging.hpp"
#include "zip_directory.hpp"

namespace qel::distribution::staging {

namespace {

using base::fs::Fd;
using base::fs::io_failure;
using detail::ZipDirectory;
using detail::ZipRecord;

constexpr std::size_t kChunk = 128 * 1024;

base::TestHook<std::string_view> file_written_hook{"staging.file_written"};

std::unexpected<DistributionError> integrity(std::string path) {
  return std::unexpected(DistributionError::integrity(std::move(path)));
}
std::unexpected<DistributionError> zip_failure(zip_error_t* error) {
  return std::unexpected(DistributionError::zip(zip_error_strerror(error)));
}

// Reads the whole file from its start, hashing it, and fails as soon as it would
// pass the signed size; `meter` is told of every read as the next one is asked for.
Status verify_archive(int fd, const model::Target& target, Meter* meter) {
  auto st = base::fs::status(fd);
  if (!st) return std::unexpected(base::fs::with_context(st.error(), "cannot examine archive"));
  if (!S_ISREG(st->st_mode)) return refuse("archive is not a regular file");
  if (static_cast<std::uint64_t>(st->st_size) != target.size) return integrity(target.path);
  std::uint64_t told = 0;
  bool first = true;
  const auto tell = [&]() -> base::Status {
    if (!first) {
      const std::uint64_t read = std::min<std::uint64_t>(kChunk, target.size - told);
      meter->add(target.path, read);
      told += read;
    }
    first = false;
    return {};
  };
  auto same = base::content_matches(fd, target.size, target.sha256, kChunk,
                                    meter ? std::function<base::Status()>(tell) : std::function<base::Status()>());
  if (!same) return std::unexpected(base::fs::with_context(same.error(), "cannot read archive"));
  if (!*same) return integrity(target.path);
  if (meter) meter->add(target.path, target.size - told);
  return {};
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipEntry = std::unique_ptr<zip_file_t, EntryCloser>;

// The ZIP library's own reading of the archive, with every local header compared
// with its central record. It must see the very entries the directory scan saw, so
// that the checks made on one reading hold for the bytes taken from the other.
Result<ZipArchive> open_zip(int fd, const ZipDirectory& directory) {
  if (auto sought = base::fs::seek(fd, 0); !sought)
    return std::unexpected(base::fs::with_context(sought.error(), "cannot seek archive"));
  auto duplicated = base::fs::duplicate(fd);
  if (!duplicated)
    return std::unexpected(base::fs::with_context(duplicated.error(), "cannot duplicate archive descriptor"));
  Fd copy = std::move(*duplicated);
  int code = 0;
  ZipArchive zip(zip_fdopen(copy.get(), ZIP_CHECKCONS, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    auto failure = zip_failure(&error);
    zip_error_fini(&error);
    return failure;
  }
  copy.release();  // the archive owns it now
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  bool same = count >= 0 && static_cast<std::uint64_t>(count) == directory.records.size();
  for (std::size_t i = 0; same && i < directory.records.size(); ++i) {
    const ZipRecord& r = directory.records[i];
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_RAW, &st) != 0) return zip_failure(zip_get_error(zip.get()));
    same = st.name != nullptr && std::string_view(st.name) == r.name && st.size == r.size &&
           st.comp_size == r.compressed_size && st.comp_method == r.method;
  }
  if (!same) return std::unexpected(DistributionError::zip("central directory read two ways"));
  return zip;
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

Status write_entry(zip_t* zip, std::size_t index, const model::FileEntry& entry,
                   base::fs::DirectoryCache& tree, std::string& buffer, std::string_view archive, Meter* meter) {
  const std::string_view parent = parent_of(entry.path);
  auto dir = tree.open(parent);
  if (!dir)
    return std::unexpected(
        base::fs::with_context(dir.error(), "cannot open directory " + std::string(parent)));
  const std::size_t slash = entry.path.rfind('/');
  const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);

  ZipEntry source(zip_fopen_index(zip, index, 0));
  if (!source) return zip_failure(zip_get_error(zip));
  auto out = base::fs::open_at(*dir, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out)
    return std::unexpected(base::fs::with_context(out.error(), "cannot create " + entry.path));

  base::Sha256 hash;
  std::uint64_t written = 0;
  for (;;) {
    const std::uint64_t ask = std::min<std::uint64_t>(kChunk, entry.size - written + 1);
    const zip_int64_t n = zip_fread(source.get(), buffer.data(), ask);
    if (n < 0) return std::unexpected(DistributionError::zip(zip_file_strerror(source.get())));
    if (n == 0) break;
    // Refused before a byte past the inventory size reaches the disk.
    if (static_cast<std::uint64_t>(n) > entry.size - written) return integrity(entry.path);
    if (auto w = base::fs::write_all(out->get(),
                                     std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !w)
      return std::unexpected(base::fs::with_context(w.error(), "cannot write " + entry.path));
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    written += static_cast<std::uint64_t>(n);
    if (meter) meter->add(archive, static_cast<std::uint64_t>(n));
  }
  if (!base::same_content(written, hash, entry.size, entry.sha256)) return integrity(entry.path);
  if (auto set = base::fs::set_exact_mode(out->get(), entry.mode); !set)
    return std::unexpected(base::fs::with_context(set.error(), "cannot set permissions of " + entry.path));
  if (auto synced = base::fs::sync_file(out->get()); !synced)
    return std::unexpected(base::fs::with_context(synced.error(), "cannot flush " + entry.path));
  if (auto closed = base::fs::close(*out); !closed)
    return std::unexpected(base::fs::with_context(closed.error(), "cannot close " + entry.path));
  file_written_hook(entry.path);
  return {};
}

Status read_directory_entry(zip_t* zip, std::size_t index) {
  ZipEntry source(zip_fopen_index(zip, index, 0));
  if (!source) return zip_failure(zip_get_error(zip));
  char byte = 0;
  const zip_int64_t n = zip_fread(source.get(), &byte, 1);
  if (n < 0)
    return std::unexpected(DistributionError::io(std::make_error_code(std::errc::io_error),
                                                 zip_file_strerror(source.get())));
  if (n > 0) return refuse("ZIP directory contains data");
  return {};
}


// One file to write: its central-directory index and its inventory entry.
struct Job {
  std::size_t index;
  const model::FileEntry* entry;
};

// Directory descriptors each writer keeps open at most: enough for the few
// directories an archive's neighbouring entries fall in.
constexpr std::size_t kWriterDirectories = 8;

// Writes the files on a few threads, each with its own reading of the archive
// (through a new open of the same file, so that no two share a file offset) and its
// own few directory descriptors, each file flushed before its thread takes the next.
// The failure reported is the one of the earliest entry in central-directory order, as
// if they had been written in turn: every entry before a failing one was taken before
// it and is finished. A writer thread that cannot be started fails the extraction
// once the ones started have stopped.
Status write_entries(int fd, zip_t* first, const ZipDirectory& directory, const std::vector<Job>& jobs,
                     int destination, std::string_view archive, Meter* meter) {
  const std::size_t workers =
      std::min<std::size_t>({jobs.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
  std::vector<ZipArchive> readers;
  for (std::size_t w = 1; w < workers; ++w) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    auto copy = base::fs::open_file(self, O_RDONLY);
    if (!copy) break;  // fewer threads, not a failure
    int code = 0;
    ZipArchive zip(zip_fdopen(copy->get(), 0, &code));
    if (!zip) break;
    copy->release();  // the archive owns it now
    if (zip_get_num_entries(zip.get(), 0) != static_cast<zip_int64_t>(directory.records.size()))
      return std::unexpected(DistributionError::zip("central directory read two ways"));
    readers.push_back(std::move(zip));
  }
  std::vector<base::fs::DirectoryCache> trees;
  trees.reserve(readers.size() + 1);
  for (std::size_t w = 0; w <= readers.size(); ++w) {
    auto copy = base::fs::duplicate(destination);
    if (!copy)
      return std::unexpected(base::fs::with_context(copy.error(), "cannot duplicate destination descriptor"));
    trees.emplace_back(std::move(*copy), kWriterDirectories);
  }
  std::vector<std::optional<DistributionError>> failures(jobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&](zip_t* zip, base::fs::DirectoryCache* tree) {
    std::string buffer(kChunk, '\0');
    for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < jobs.size();) {
      Status done = write_entry(zip, jobs[i].index, *jobs[i].entry, *tree, buffer, archive, meter);
      if (!done) {
        failures[i] = std::move(done.error());
        stop.store(true);
      }
    }
  };
  std::vector<std::thread> threads;
  std::optional<DistributionError> not_started;
  for (std::size_t w = 0; w < readers.size(); ++w) {
    auto started = base::start_thread(
        [&work, zip = readers[w].get(), tree = &trees[w + 1]] { work(zip, tree); });
    if (!started) {
      not_started = std::move(started.error());
      stop.store(true);
      break;
    }
    threads.push_back(std::move(*started));
  }
  if (!not_started) work(first, &trees[0]);
  for (std::thread& t : threads) t.join();
  for (auto& f : failures)
    if (f) return std::unexpected(std::move(*f));
  if (not_started) return std::unexpected(std::move(*not_started));
  return {};
}

// 1. The file at `archive` must still be the signed archive: a regular file, opened
// without following a link, of the signed size and digest.
Result<Fd> open_signed_archive(const model::Target& target, const std::filesystem::path& archive, Meter* meter) {
  auto st = base::fs::status(archive, false);
  if (!st) return std::unexpected(base::fs::with_context(st.error(), "cannot examine archive"));
  if (!S_ISREG(st->st_mode)) return refuse("archive is not a regular file");
  auto opened = base::fs::open_at(AT_FDCWD, archive.native(), O_RDONLY);
  if (!opened)
    return std::unexpected(base::fs::with_context(opened.error(), "cannot open archive"));
  QEL_TRY(verify_archive(opened->get(), target, meter));
  return std::move(*opened);
}

// 2. What the inventory allows: its files by path and the directories their paths
// imply.
struct Allowed {
  std::map<std::string_view, const model::FileEntry*> files;
  std::set<std::string, std::less<>> implied;
  std::size_t names() const { return files.size() + implied.size(); }
};

Allowed allowed_by(std::span<const model::FileEntry> inventory) {
  Allowed allowed;
  for (const model::FileEntry& f : inventory) {
    allowed.files.emplace(f.path, &f);
    for (std::size_t at = f.path.find('/'); at != std::string::npos; at = f.path.find('/', at + 1))
      allowed.implied.emplace(f.path.substr(0, at));
  }
  return allowed;
}

// 3. The central directory and its structure: no more names than the inventory can
// explain (more records are refused however they are named, so they are not even
// read), no name recorded twice, no two entries sharing stored bytes.
Result<ZipDirectory> read_directory(int fd, const model::Target& target, const Allowed& allowed) {
  auto directory = detail::read_zip_directory(
      [&](std::uint64_t offset, std::span<char> into) {
        std::size_t done = 0;
        while (done < into.size()) {
          auto n =
              base::fs::read_some_at(fd, offset + done, into.data() + done, into.size() - done);
          if (!n || *n == 0) return false;
          done += *n;
        }
        return true;
      },
      target.size, allowed.names());
  if (!directory) return std::unexpected(std::move(directory.error()));
  std::set<std::string_view> names;
  for (const ZipRecord& r : directory->records) names.insert(r.name);
  if (directory->too_many || names.size() > allowed.names() ||
      directory->records.size() > names.size() ||
      detail::entries_overlap(*directory))
    return refuse("duplicate, overlapping or excess ZIP entries");
  return std::move(*directory);
}

// Where the entries go: the destination's directories, held from its root.
struct Destination {
  base::fs::DirectoryCache tree;
};

// 4. Entry `i`: its name, kind and size judged against the inventory; a file's parent
// directories are made. Returns the file's inventory entry, or nothing for a directory.
Result<const model::FileEntry*> judge_entry(zip_t* zip, const ZipRecord& r, std::size_t i,
                                           const Allowed& allowed, std::set<std::string>& seen,
                                           Destination& destination) {
  if (!qel::base::valid_utf8(r.name)) return refuse("ZIP entry name is not UTF-8");
  std::string_view name = r.name;
  const bool is_directory = !name.empty() && (name.back() == '/' || name.back() == '\\');
  if (is_directory) {
    if (name.back() != '/') return refuse("directory name must end in slash");
    name.remove_suffix(1);
  }
  QEL_TRY(validation::relative_path(name));
  const bool repeated = !seen.insert(validation::ascii_lower(name)).second;
  const std::uint32_t type = r.unix_mode() & 0170000;
  if (repeated || (r.flags & 1) != 0 || type == 0120000 || (r.method != 0 && r.method != 8))
    return refuse("unsupported or duplicate ZIP entry: " + std::string(name));

  if (is_directory) {
    if ((type != 0 && type != 0040000) || r.size != 0 || !allowed.implied.contains(name))
      return refuse("unexpected ZIP directory: " + std::string(name));
    QEL_TRY(read_directory_entry(zip, i));
    return nullptr;
  }
  if (type != 0 && type != 0100000) return refuse("unsupported ZIP file type: " + std::string(name));
  const auto listed = allowed.files.find(name);
  if (listed == allowed.files.end()) return refuse("unlisted ZIP file: " + std::string(name));
  const model::FileEntry& entry = *listed->second;
  if (r.size != entry.size) return integrity(std::string(name));
  const std::string_view parent = parent_of(entry.path);
  if (auto made = destination.tree.open(parent, true, 0777); !made)
    return std::unexpected(
        base::fs::with_context(made.error(), "cannot create directory " + std::string(parent)));
  return &entry;
}

}  // namespace


Status extract_archive(const model::Target& target, std::span<const model::FileEntry> inventory,
                       const std::filesystem::path& archive,
                       const std::filesystem::path& destination, Meter* meter) {
  QEL_TRY_ASSIGN(const Fd fd, open_signed_archive(target, archive, meter));
  const Allowed allowed = allowed_by(inventory);
  QEL_TRY_ASSIGN(const ZipDirectory directory, read_directory(fd.get(), target, allowed));
  auto zip = open_zip(fd.get(), directory);
  if (!zip) return std::unexpected(std::move(zip.error()));
  auto root = base::fs::open_directory(destination);
  if (!root)
    return std::unexpected(base::fs::with_context(root.error(), "cannot open destination"));
  Destination into{base::fs::DirectoryCache(std::move(*root))};

  // Every entry, in central-directory order, is judged before the first byte is
  // written: a hostile entry late in the archive fails the extraction before the
  // files before it are written.
  std::set<std::string> seen;
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < directory.records.size(); ++i) {
    QEL_TRY_ASSIGN(const model::FileEntry* entry,
                   judge_entry(zip->get(), directory.records[i], i, allowed, seen, into));
    if (entry) jobs.push_back({i, entry});
  }
  QEL_TRY(write_entries(fd.get(), zip->get(), directory, jobs, into.tree.root(), target.path, meter));

  // 5. Every inventory file came from the archive.
  if (jobs.size() != allowed.files.size()) return refuse("ZIP archive is missing inventory files");
  // Each file was flushed as it was written; its directories, deepest first, so that
  // no file of the tree can be lost once the tree is published.
  return base::fs::sync_tree_at(into.tree.root(), ".", base::fs::TreeFlush::Directories, destination);
}

}  // namespace qel::distribution::staging
