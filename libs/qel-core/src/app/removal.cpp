#include "qel/core/app/removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "qel/core/app/application.hpp"
#include "qel/core/records/managed_engines.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/removal_jobs.hpp"

namespace qel::core::removal {

namespace fs = std::filesystem;
namespace dfs = base::fs;

namespace {

// Component by component is byte order with "/" below every other byte: a shorter
// component sorts first exactly when its end ("/" or the end of the text) meets a
// longer one's next byte. Names hold no NUL, so "/" can take its place.
int compare_components(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    const unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The names of a directory held open, "." and ".." left out, in the directory's order.
// The descriptor is duplicated, so the caller keeps its own.
Result<std::vector<std::string>> list_entries(int dirfd) {
  auto listing = dfs::DirectoryListing::of_held(dirfd);
  if (!listing) return std::unexpected(RemovalError(listing.error()));
  std::vector<std::string> names;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(RemovalError(entry.error()));
    if (!*entry) return names;
    names.emplace_back((*entry)->name);
  }
}

std::string joined(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

// The parent directory of `path`, held, and the last component's name.
Result<std::pair<dfs::Fd, std::string>> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = dfs::open_directory(parent);
  if (!dir) return std::unexpected(RemovalError(dir.error()));
  return std::pair{std::move(*dir), path.filename().string()};
}

constexpr const char* kUnauthorized = "quarantine contains paths not authorized by the purge journal";

// Directory descriptors a purge keeps open at most, whatever the quarantine's shape.
constexpr std::size_t kPurgeDirectories = 16;

// The parent part of a relative path ("" at the top) and its last component.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The quarantine held open, with its own metadata, and the directory it lies in.
struct HeldQuarantine {
  fs::path path;
  dfs::Fd parent;
  std::string name;
  dfs::DirectoryCache tree;
  struct stat root {};
};

// Opens the quarantine without following a link; `std::nullopt` when it is gone and
// `missing_is_fine`.
Result<std::optional<HeldQuarantine>> hold_quarantine(const fs::path& quarantine_path, bool missing_is_fine) {
  auto top = parent_of(quarantine_path);
  if (!top) return std::unexpected(top.error());
  auto root = dfs::open_directory_at(top->first.get(), top->second);
  if (!root) {
    if (missing_is_fine && root.error().io_code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(RemovalError(root.error()));
  }
  auto root_stat = dfs::status(root->get());
  if (!root_stat) return std::unexpected(RemovalError(root_stat.error()));
  return std::optional<HeldQuarantine>(
      HeldQuarantine{quarantine_path, std::move(top->first), std::move(top->second),
                     dfs::DirectoryCache(std::move(*root), kPurgeDirectories), *root_stat});
}

// The listing of `check_purge_tree` below a held quarantine. Directories still to be
// listed are kept by path and identity, not by descriptor, and reopened through the
// cache, so a wide or deep tree needs no more descriptors than a small one; a
// directory that is no longer the one met in its parent's listing fails the walk.
// A mount attached at the quarantine or anywhere inside it is refused, so that the
// deletion, which follows only a listing that passed, never empties another mount.
Result<PurgeTree> list_purge_tree(HeldQuarantine& held, std::size_t limit) {
  auto mount_refused = [&](std::string_view relative) {
    const fs::path path = relative.empty() ? held.path : held.path / std::string(relative);
    return std::unexpected(blocked(dfs::mount_point_refusal(path).message()));
  };
  auto top = dfs::removal_status_at(held.parent.get(), held.name);
  if (!top) return std::unexpected(RemovalError(top.error()));
  if (top->mount_point) return mount_refused("");
  PurgeTree tree;
  std::size_t count = 0;
  struct Pending {
    std::string relative;
    dev_t device;
    ino_t inode;
  };
  std::vector<Pending> stack;
  stack.push_back({"", held.root.st_dev, held.root.st_ino});
  while (!stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    auto dir = held.tree.open(current.relative);
    if (!dir) return std::unexpected(RemovalError(dir.error()));
    auto self = dfs::status(*dir);
    if (!self) return std::unexpected(RemovalError(self.error()));
    if (self->st_dev != current.device || self->st_ino != current.inode) {
      return std::unexpected(blocked("unsafe or excessive quarantine tree"));
    }
    auto entries = list_entries(*dir);
    if (!entries) return std::unexpected(entries.error());
    for (const std::string& name : *entries) {
      auto looked = dfs::removal_status_at(*dir, name);
      if (!looked) return std::unexpected(RemovalError(looked.error()));
      const struct stat& st = looked->status;
      if (++count > limit || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        return std::unexpected(blocked("unsafe or excessive quarantine tree"));
      }
      if (st.st_dev != held.root.st_dev || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
        return std::unexpected(blocked("cross-device or hard-linked quarantine entry"));
      }
      std::string relative = joined(current.relative, name);
      if (looked->mount_point) return mount_refused(relative);
      if (!base::valid_utf8(name)) return std::unexpected(blocked("non-Unicode quarantine path"));
      const bool is_dir = S_ISDIR(st.st_mode);
      if (is_dir) stack.push_back({relative, st.st_dev, st.st_ino});
      tree.emplace_hint(tree.end(), std::move(relative), is_dir);
    }
  }
  return tree;
}

// Every listed entry must be in the journal with the same kind; both are in path
// order, so one pass over each answers.
bool authorized(const PurgeTree& listed, const PurgeTree& journal) {
  const ComponentOrder before;
  auto allowed = journal.begin();
  for (const auto& [path, is_dir] : listed) {
    while (allowed != journal.end() && before(allowed->first, path)) ++allowed;
    if (allowed == journal.end() || allowed->first != path || allowed->second != is_dir) return false;
  }
  return true;
}

}  // namespace

const std::string* RemovalError::text() const {
  if (const auto* worker = get<WorkerFailure<"removal worker failed: ">>()) return &worker->text;
  if (const auto* refusal = get<OwnFailure<"removal blocked: ", errors::ErrorCode::Blocked>>()) return &refusal->text;
  return nullptr;
}

RemovalError blocked(std::string text) { return RemovalError::blocked(std::move(text)); }

bool ComponentOrder::operator()(std::string_view a, std::string_view b) const { return compare_components(a, b) < 0; }

Result<bool> directory(const fs::path& path) {
  auto found = dfs::directory(path);
  if (found) return *found;
  if (!found.error().io_error()) return std::unexpected(blocked(found.error().message()));
  return std::unexpected(RemovalError(found.error()));
}

// True when `candidate` lies inside `root` component by component.
static bool inside(const fs::path& candidate, const fs::path& root) {
  auto r = root.begin();
  auto p = candidate.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == candidate.end() || *p != *r) return false;
  }
  return true;
}

bool related_path(const fs::path& path, const fs::path& root) {
  if (inside(path, root)) return true;
  const auto canonical = base::fs::canonical(path);
  return canonical && inside(*canonical, root);
}

bool related_link_text(const fs::path& text, const fs::path& root) {
  if (inside(text, root)) return true;
  // The kernel's mark of a file or directory unlinked since; the name may also really
  // end so, hence both readings.
  constexpr std::string_view deleted = " (deleted)";
  const std::string& raw = text.native();
  return raw.ends_with(deleted) && inside(fs::path(raw.substr(0, raw.size() - deleted.size())), root);
}

Result<RemovalPaths> removal_paths(const fs::path& managed_root, std::string_view id, const fs::path& recorded_root) {
  const auto uuid = distribution::model::read_uuid(id);
  if (!uuid) return std::unexpected(blocked("invalid installation UUID"));
  if (*uuid == distribution::model::Uuid{} || distribution::model::canonical_uuid(*uuid) != id) {
    return std::unexpected(blocked("invalid managed root or installation identity"));
  }
  auto exists = directory(managed_root);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(blocked("invalid managed root or installation identity"));
  auto resolved = base::fs::canonical(managed_root);
  if (!resolved) return std::unexpected(RemovalError(base::IoError(resolved.error().io_code())));
  const fs::path& canonical = *resolved;
  RemovalPaths paths{canonical / std::string(id), canonical / (std::string(quarantine_prefix) + std::string(id))};
  if (paths.root != recorded_root) return std::unexpected(blocked("registry root is not the expected managed UUID directory"));
  return paths;
}

namespace {

// The link text of a /proc link, or the reason it cannot be read.
std::expected<fs::path, std::error_code> proc_link(const std::string& path) {
  auto target = base::fs::link_text(path);
  if (!target) return std::unexpected(target.error().io_code());
  return std::move(*target);
}

// True when the thread of the /proc directory `base` (a process's or one of its tasks')
// has begun to end: PF_EXITING in the flags, the ninth field of "stat". A "stat" that
// cannot be read or understood says nothing of the kind, so the thread counts as alive.
bool thread_ending(const std::string& base) {
  constexpr unsigned long kExiting = 0x4;
  auto stat = dfs::read_capped(base + "/stat", 4096);
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::size_t at = close + 1;
  // Fields after the name: state(3) ppid pgrp session tty_nr tpgid flags(9).
  for (int field = 3; field < 9; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return false;
  }
  unsigned long flags = 0;
  const char* begin = stat->data() + at + 1;
  const auto [end, ec] = std::from_chars(begin, stat->data() + stat->size(), flags);
  return ec == std::errc{} && (flags & kExiting) != 0;
}

// The thread directories of the process of `base` ("/proc/<pid>/task/<tid>"); empty
// when they cannot be listed.
std::vector<std::string> thread_directories(const std::string& base) {
  std::vector<std::string> threads;
  auto task = dfs::open_directory(base + "/task");
  if (!task) return threads;
  auto names = list_entries(task->get());
  if (!names) return threads;
  for (const std::string& name : *names) threads.push_back(base + "/task/" + name);
  return threads;
}

// A process has ended only when every thread of it has: its leader may have left
// (`pthread_exit` in `main`) while the others still run, and a thread that cannot be
// looked at may still run.
bool ending(const std::string& base, const std::vector<std::string>& threads) {
  if (threads.empty()) return thread_ending(base);
  return std::all_of(threads.begin(), threads.end(), thread_ending);
}

}  // namespace

std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> processes;
  auto proc = dfs::open_directory("/proc");
  if (!proc) return processes;
  auto entries = list_entries(proc->get());
  if (!entries) return processes;
  for (const std::string& name : *entries) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
    const std::string base = "/proc/" + name;
    auto executable = proc_link(base + "/exe");
    auto working_directory = proc_link(base + "/cwd");
    // A leader that has left takes its links with it ("no such file"; a process of
    // another user answers "permission denied" instead, for every thread alike), while
    // the other threads keep theirs: the first thread that still has one speaks for
    // the process.
    const auto gone = [](const auto& link) { return !link && dfs::absent(link.error()); };
    std::vector<std::string> threads;
    if (gone(executable) || gone(working_directory)) {
      threads = thread_directories(base);
      for (const std::string& thread : threads) {
        if (gone(executable)) executable = proc_link(thread + "/exe");
        if (gone(working_directory)) working_directory = proc_link(thread + "/cwd");
      }
    }
    ProcessEntry entry{pid,
                       executable ? std::optional(*executable) : std::nullopt,
                       working_directory ? std::optional(*working_directory) : std::nullopt,
                       {}};
    // A process that is ending (also one ended and not yet reaped) has already let go
    // of its executable and working directory and cannot use any tree: it is not
    // running. The flags are read after the links, so one that began to end between
    // the two reads is recognised too.
    if (!entry.executable) {
      if (threads.empty()) threads = thread_directories(base);
      if (ending(base, threads)) continue;
    }
    if (auto comm = dfs::read_capped(base + "/comm", 256)) {
      entry.name = *comm;
      while (!entry.name.empty() && entry.name.back() == '\n') entry.name.pop_back();
    }
    processes.push_back(std::move(entry));
  }
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return processes;
}

Result<void> require_idle(const fs::path& path, std::span<const ProcessEntry> processes) {
  if (processes.empty()) return std::unexpected(blocked("process enumeration unavailable"));
  for (const ProcessEntry& process : processes) {
    if ((process.executable && related_link_text(*process.executable, path)) ||
        (process.working_directory && related_link_text(*process.working_directory, path))) {
      return std::unexpected(
          blocked("process " + std::to_string(process.pid) + " is using the installation; close it first"));
    }
    if (!process.executable) {
      std::string lower = process.name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
      if (lower.size() > 2 && lower.starts_with("qel")) {
        return std::unexpected(blocked("cannot determine location of QEL process " + std::to_string(process.pid)));
      }
    }
  }
  return {};
}

Result<void> require_idle(const fs::path& path) { return require_idle(path, running_processes()); }

Result<void> quarantine(const fs::path& root, const fs::path& quarantine_path) {
  auto root_exists = directory(root);
  if (!root_exists) return std::unexpected(root_exists.error());
  auto quarantine_exists = directory(quarantine_path);
  if (!quarantine_exists) return std::unexpected(quarantine_exists.error());
  if (*root_exists && !*quarantine_exists) {
    if (auto idle = require_idle(root); !idle) return idle;
    auto from = parent_of(root);
    if (!from) return std::unexpected(from.error());
    auto to = parent_of(quarantine_path);
    if (!to) return std::unexpected(to.error());
    if (auto moved = dfs::rename_noreplace(from->first.get(), from->second, to->first.get(), to->second); !moved) {
      return std::unexpected(RemovalError(moved.error()));
    }
    // The rename is the move into quarantine, which every later step finds: a flush
    // that fails after it is the layer's warning, and the journal is updated as after
    // any move made.
    dfs::sync_directory_after_rename(to->first.get(), to->second);
    return {};
  }
  if (!*root_exists && *quarantine_exists) return {};
  return std::unexpected(blocked("ambiguous removal state; both paths exist or both are missing"));
}

Result<PurgeTree> check_purge_tree(const fs::path& quarantine_path, std::size_t limit) {
  auto held = hold_quarantine(quarantine_path, false);
  if (!held) return std::unexpected(held.error());
  return list_purge_tree(**held, limit);
}

std::string purge_journal_json(const PurgeTree& tree) {
  base::json::Writer w(base::json::Style::Compact);
  w.begin_object();
  for (const auto& [path, is_dir] : tree) {
    w.key(path);
    w.boolean(is_dir);
  }
  w.end_object();
  return w.take();
}

Result<PurgeTree> parse_purge_journal(std::string_view text) {
  auto stored = base::decode::stored<std::map<std::string, bool>>(text);
  if (!stored) return std::unexpected(RemovalError(std::move(stored.error())));
  return PurgeTree(stored->begin(), stored->end());
}

// Deletions between two reports of a purge: a report takes the caller's lock, which
// a report per entry of a tree of a million would take a million times.
constexpr std::uint64_t kDeletionsPerReport = 256;

Result<void> delete_journaled(const fs::path& quarantine_path, const PurgeTree& journal,
                              const ProgressReport& progress) {
  auto held = hold_quarantine(quarantine_path, true);
  if (!held) return std::unexpected(held.error());
  if (!*held) return {};
  HeldQuarantine& quarantine = **held;
  auto listed = list_purge_tree(quarantine, max_purge_entries);
  if (!listed) return std::unexpected(listed.error());
  if (!authorized(*listed, journal)) return std::unexpected(blocked(kUnauthorized));
  Progress deleting{Progress::Phase::Deleting, quarantine_path.string(), 0, listed->size(), 0, 0};
  const auto tell = [&] {
    if (progress) progress(deleting);
  };
  tell();
  // Children before their directory: the reverse of path order. Only listed entries
  // are removed, each by name below its directory's descriptor without following a
  // link; an entry added since the listing is left alone and keeps its directory.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    if (++deleting.done % kDeletionsPerReport == 0) tell();
    const auto& [path, is_dir] = *it;
    const auto [parent, name] = split_last(path);
    auto dir = quarantine.tree.open(parent);
    if (!dir) {
      if (dir.error().io_code() == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(RemovalError(dir.error()));
    }
    if (is_dir) quarantine.tree.forget(path);
    if (auto removed = dfs::remove_at(*dir, name, is_dir);
        !removed && removed.error().io_code() != std::errc::no_such_file_or_directory) {
      return std::unexpected(RemovalError(removed.error()));
    }
    install::step("purge entry deleted");
  }
  if (deleting.done % kDeletionsPerReport != 0) tell();
  const dfs::Fd parent = std::move(quarantine.parent);
  const std::string name = std::move(quarantine.name);
  held->reset();
  if (auto removed = dfs::remove_at(parent.get(), name, /*directory=*/true);
      !removed && removed.error().io_code() != std::errc::no_such_file_or_directory) {
    return std::unexpected(RemovalError(removed.error()));
  }
  // The tree is gone for every reader: a flush that fails now is the layer's warning,
  // not a purge reported failed after it deleted everything.
  dfs::sync_directory_after_removal(parent.get(), name);
  return {};
}

}  // namespace qel::core::removal


namespace qel::core {

namespace {

using removal::RemovalError;
using removal::RemovalPaths;
namespace model = distribution::model;
namespace recovery = distribution::recovery;

template <class T>
using RResult = removal::Result<T>;

// What a removal action needs of the installation journal row that the removal
// detached from its registration.
struct DetachedIntent {
  model::Uuid uuid{};
  model::Target target;
  std::vector<std::string> components;
};

RResult<DetachedIntent> detached_intent(const storage::Store& store, const storage::RemovalJob& row) {
  auto job = storage::removal_jobs::detached_installation_intent(store, row.id);
  if (!job) return std::unexpected(RemovalError(job.error()));
  if (!*job) return std::unexpected(RemovalError(storage::StorageError(storage::DatabaseError::row_not_found())));
  auto documents = install::journal_documents(**job);
  if (!documents) return std::unexpected(RemovalError(std::move(documents.error())));
  const auto uuid = install::canonical_journal_id(row.id);
  if (!uuid) return std::unexpected(removal::blocked("invalid UUID"));
  return DetachedIntent{*uuid, std::move(documents->target), std::move(documents->components)};
}

// The removal row with this id whose state is one of `states`.
RResult<std::optional<storage::RemovalJob>> find_row(const storage::Store& store, std::string_view id,
                                                     std::initializer_list<storage::RemovalState> states) {
  auto rows = storage::removal_jobs::list(store);
  if (!rows) return std::unexpected(RemovalError(rows.error()));
  for (storage::RemovalJob& row : *rows) {
    if (row.id != id) continue;
    for (storage::RemovalState state : states) {
      if (row.state == state) return std::optional(std::move(row));
    }
  }
  return std::optional<storage::RemovalJob>();
}

// The installation transaction lock, then, once the registry id is known, the
// exclusive engine lease of that installation.
RResult<removal::Locks> transaction_lock(const std::filesystem::path& data) {
  auto transaction = install::transaction_file_lock(data);
  if (!transaction)
    return std::unexpected(RemovalError(install::InstallError(std::move(transaction.error()))));
  return removal::Locks{std::move(*transaction), std::nullopt};
}

RResult<void> take_lease(const std::filesystem::path& data, removal::Locks& locks, std::int64_t registry_id) {
  auto lease = removal::process_lease(data, registry_id, true);
  if (!lease) return std::unexpected(RemovalError(std::move(lease.error())));
  locks.lease.emplace(std::move(*lease));
  return {};
}

// The start of every removal action: the transaction lock, the row with this id in
// one of `states` (none is `Blocked` `missing`), its engine lease and its paths.
struct Action {
  removal::Locks locks;
  storage::RemovalJob row;
  RemovalPaths paths;
};

RResult<Action> begin_action(const storage::Store& store, const std::filesystem::path& data, std::string_view id,
                             std::initializer_list<storage::RemovalState> states, const char* missing) {
  auto locks = transaction_lock(data);
  if (!locks) return std::unexpected(locks.error());
  auto found = find_row(store, id, states);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(removal::blocked(missing));
  if (auto leased = take_lease(data, *locks, (*found)->registry_id); !leased) return std::unexpected(leased.error());
  auto paths = removal::removal_paths(install::managed_root(data), (*found)->id, (*found)->root_path);
  if (!paths) return std::unexpected(paths.error());
  return Action{std::move(*locks), std::move(**found), std::move(*paths)};
}

}  // namespace

std::expected<void, removal::RemovalError> removal::protect_references(const Application& app, std::int64_t registry_id,
                                                                           const std::filesystem::path& path) {
  auto installations = storage::installations::list(app.store());
  if (!installations) return std::unexpected(RemovalError(installations.error()));
  for (const storage::InstallationRecord& other : *installations) {
    if (other.id == registry_id) continue;
    if (removal::related_path(other.binary_dir, path) ||
        (other.sdk_root && removal::related_path(*other.sdk_root, path))) {
      return std::unexpected(removal::blocked("another registered engine refers to this tree"));
    }
  }
  auto projects = storage::projects::list(app.store());
  if (!projects) return std::unexpected(RemovalError(projects.error()));
  for (const storage::ProjectRecord& project : *projects) {
    if (project.installation_id == registry_id || removal::related_path(project.manifest_path, path)) {
      return std::unexpected(removal::blocked("project " + project.id + " still references this installation"));
    }
  }
  return {};
}

std::expected<void, removal::RemovalError> removal::uninstall_managed(const Application& app, std::int64_t registry_id,
                                                                       const ProgressReport& progress) {
  auto locks = transaction_lock(app.paths().data);
  if (!locks) return std::unexpected(locks.error());
  if (auto leased = take_lease(app.paths().data, *locks, registry_id); !leased) return leased;

  auto job = storage::installation_jobs::managed_installation_job(app.store(), registry_id);
  if (!job) return std::unexpected(RemovalError(job.error()));
  if (!*job) return std::unexpected(removal::blocked("installation has no completed authenticated ownership journal"));
  auto record = storage::installations::get(app.store(), registry_id);
  if (!record) return std::unexpected(RemovalError(record.error()));
  if (!record->sdk_root) return std::unexpected(removal::blocked("missing registry root"));

  auto paths = removal::removal_paths(install::managed_root(app.paths().data), (*job)->id, *record->sdk_root);
  if (!paths) return std::unexpected(paths.error());
  const RemovalError mismatch = removal::blocked("managed installation paths do not match the removal intent");
  auto root_exists = removal::directory(paths->root);
  if (!root_exists) return std::unexpected(root_exists.error());
  if (!*root_exists) return std::unexpected(mismatch);
  auto quarantine_exists = removal::directory(paths->quarantine);
  if (!quarantine_exists) return std::unexpected(quarantine_exists.error());
  if (*quarantine_exists || !removal::related_path(record->binary_dir, paths->root)) return std::unexpected(mismatch);

  if (auto protectedness = protect_references(app, registry_id, paths->root); !protectedness) return protectedness;
  const std::filesystem::path root = paths->root;
  if (auto idle = pooled(app.blocking(), [root] { return removal::require_idle(root); }); !idle) return idle;

  // No row: between the checks above and the transaction the registration, its
  // journal or its pins stopped agreeing, or its removal row is in another state than
  // "restored". That is a refusal of this removal, not a fault of the database.
  auto row = storage::removal_jobs::begin_removal(app.store(), registry_id, (*job)->id, paths->root.string());
  if (!row) {
    if (row.error().is_row_not_found()) return std::unexpected(mismatch);
    return std::unexpected(RemovalError(row.error()));
  }
  install::step("removal journaled");
  auto finished = finish_removal(app, std::move(*row), *paths, std::move(*locks), progress);
  if (!finished) return std::unexpected(finished.error());
  return {};
}

std::expected<storage::RemovalJob, removal::RemovalError> removal::finish_removal(const Application& app, storage::RemovalJob row,
                                                                                      const removal::RemovalPaths& paths,
                                                                                      removal::Locks locks,
                                                                                      const ProgressReport& progress) {
  const RemovalPaths moved = paths;
  if (progress) progress({Progress::Phase::Moving, paths.root.string(), 0, 0, 0, 0});
  if (auto done = pooled(app.blocking(), [moved] { return removal::quarantine(moved.root, moved.quarantine); });
      !done) {
    return std::unexpected(done.error());
  }
  install::step("tree quarantined");
  if (auto marked = storage::removal_jobs::mark_quarantined(app.store(), row.id); !marked) {
    return std::unexpected(RemovalError(marked.error()));
  }
  row.state = storage::RemovalState::Quarantined;
  locks.lease.reset();
  return row;
}

std::expected<void, removal::RemovalError> removal::recover_removal(const Application& app, std::string_view id) {
  auto action = begin_action(app.store(), app.paths().data, id, {storage::RemovalState::Pending}, "no pending removal with this ID");
  if (!action) return std::unexpected(action.error());
  if (auto ok = protect_references(app, action->row.registry_id, action->paths.root); !ok) return ok;
  if (auto ok = protect_references(app, action->row.registry_id, action->paths.quarantine); !ok) return ok;
  auto finished = finish_removal(app, std::move(action->row), action->paths, std::move(action->locks));
  if (!finished) return std::unexpected(finished.error());
  return {};
}

std::expected<void, removal::RemovalError> removal::restore_removed(const Application& app, std::string_view id) {
  auto action = begin_action(app.store(), app.paths().data, id, {storage::RemovalState::Restoring, storage::RemovalState::Quarantined}, "no restorable removal with this ID");
  if (!action) return std::unexpected(action.error());
  const storage::RemovalJob& row = action->row;
  const RemovalPaths* paths = &action->paths;
  if (auto ok = protect_references(app, row.registry_id, paths->root); !ok) return ok;
  if (auto ok = protect_references(app, row.registry_id, paths->quarantine); !ok) return ok;
  auto intent = detached_intent(app.store(), row);
  if (!intent) return std::unexpected(intent.error());
  const std::filesystem::path parent = paths->root.parent_path();
  const RemovalPaths where = *paths;
  const DetachedIntent what = *intent;

  if (row.state == storage::RemovalState::Quarantined) {
    auto root_exists = removal::directory(where.root);
    if (!root_exists) return std::unexpected(root_exists.error());
    auto quarantine_exists = removal::directory(where.quarantine);
    if (!quarantine_exists) return std::unexpected(quarantine_exists.error());
    if (*root_exists || !*quarantine_exists) return std::unexpected(removal::blocked("ambiguous quarantine state"));
    auto checked = pooled(app.blocking(), [&]() -> RResult<void> {
      if (auto idle = removal::require_idle(where.quarantine); !idle) return idle;
      auto verified = recovery::verify_quarantined(parent, what.uuid, what.target, what.components);
      if (!verified) return std::unexpected(RemovalError(verified.error()));
      return {};
    });
    if (!checked) return checked;
    if (auto moved = storage::removal_jobs::transition_removal(app.store(), row.id, storage::RemovalState::Quarantined, storage::RemovalState::Restoring); !moved) {
      return std::unexpected(RemovalError(moved.error()));
    }
    install::step("restoring");
  }

  auto published = pooled(app.blocking(), [&]() -> RResult<distribution::installation::PublishedInstallation> {
    auto root_exists = removal::directory(where.root);
    if (!root_exists) return std::unexpected(root_exists.error());
    auto quarantine_exists = removal::directory(where.quarantine);
    if (!quarantine_exists) return std::unexpected(quarantine_exists.error());
    if (!*root_exists && *quarantine_exists) {
      if (auto idle = removal::require_idle(where.quarantine); !idle) return std::unexpected(idle.error());
      auto verified = recovery::verify_quarantined(parent, what.uuid, what.target, what.components);
      if (!verified) return std::unexpected(RemovalError(verified.error()));
      auto dir = base::fs::open_directory(parent);
      if (!dir) return std::unexpected(RemovalError(dir.error()));
      if (auto renamed = base::fs::rename_noreplace(dir->get(), where.quarantine.filename().string(), dir->get(),
                                                            where.root.filename().string());
          !renamed) {
        return std::unexpected(RemovalError(renamed.error()));
      }
      // The tree is back at its root for every reader: a flush that fails after the
      // rename is the layer's warning, and the restoration goes on to register it.
      base::fs::sync_directory_after_rename(dir->get(), where.root.filename().native());
      install::step("tree restored");
    } else if (*root_exists && !*quarantine_exists) {
      if (auto idle = removal::require_idle(where.root); !idle) return std::unexpected(idle.error());
    } else {
      return std::unexpected(removal::blocked("ambiguous restoration state"));
    }
    auto verified = recovery::verify_published(parent, what.uuid, what.target, what.components);
    if (!verified) return std::unexpected(RemovalError(verified.error()));
    return std::move(*verified);
  });
  if (!published) return std::unexpected(published.error());
  if (!base::valid_utf8(published->binary_dir)) return std::unexpected(removal::blocked("non-Unicode binary path"));
  if (!base::valid_utf8(published->root)) return std::unexpected(removal::blocked("non-Unicode root path"));

  auto restored = storage::removal_jobs::complete_restoration(app.store(), row.id, row.release_id, row.root_path,
                                                              what.target.sha256, published->binary_dir);
  if (!restored) return std::unexpected(RemovalError(restored.error()));
  return {};
}

std::expected<void, removal::RemovalError> removal::purge_removed(const Application& app, std::string_view id,
                                                                   const ProgressReport& progress) {
  auto action = begin_action(app.store(), app.paths().data, id, {storage::RemovalState::Purging, storage::RemovalState::Quarantined}, "no purgeable removal with this ID");
  if (!action) return std::unexpected(action.error());
  const storage::RemovalJob& row = action->row;
  const RemovalPaths* paths = &action->paths;
  auto root_exists = removal::directory(paths->root);
  if (!root_exists) return std::unexpected(root_exists.error());
  if (*root_exists) return std::unexpected(removal::blocked("original installation directory exists"));
  if (auto ok = protect_references(app, row.registry_id, paths->quarantine); !ok) return ok;
  auto intent = detached_intent(app.store(), row);
  if (!intent) return std::unexpected(intent.error());
  const std::filesystem::path parent = paths->root.parent_path();
  const std::filesystem::path quarantine = paths->quarantine;
  const DetachedIntent what = *intent;

  if (row.state == storage::RemovalState::Quarantined) {
    auto listed = pooled(app.blocking(), [&]() -> RResult<removal::PurgeTree> {
      if (auto idle = removal::require_idle(quarantine); !idle) return std::unexpected(idle.error());
      const distribution::recovery::CheckProgress checking = [&](const distribution::recovery::Checking& at) {
        if (progress)
          progress({Progress::Phase::Verifying, std::string(at.path), at.files, at.total_files, at.bytes,
                    at.total_bytes});
      };
      auto verified = recovery::verify_quarantined(parent, what.uuid, what.target, what.components, checking);
      if (!verified) return std::unexpected(RemovalError(verified.error()));
      return removal::check_purge_tree(quarantine);
    });
    if (!listed) return std::unexpected(listed.error());
    if (auto begun = storage::removal_jobs::begin_purge(app.store(), row.id, removal::purge_journal_json(*listed)); !begun) {
      return std::unexpected(RemovalError(begun.error()));
    }
    install::step("purge journaled");
  }

  auto stored = storage::removal_jobs::purge_paths(app.store(), row.id);
  if (!stored) return std::unexpected(RemovalError(stored.error()));
  auto journal = removal::parse_purge_journal(*stored);
  if (!journal) return std::unexpected(journal.error());

  auto deleted = pooled(app.blocking(), [&]() -> RResult<void> {
    auto present = removal::directory(quarantine);
    if (!present) return std::unexpected(present.error());
    if (!*present) return {};
    if (auto idle = removal::require_idle(quarantine); !idle) return idle;
    return removal::delete_journaled(quarantine, *journal, progress);
  });
  if (!deleted) return deleted;
  if (auto purged = storage::removal_jobs::transition_removal(app.store(), row.id, storage::RemovalState::Purging, storage::RemovalState::Purged); !purged) {
    return std::unexpected(RemovalError(purged.error()));
  }
  return {};
}

}  // namespace qel::core
