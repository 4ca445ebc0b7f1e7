// The registry half of the engine manager: registration, listing, unregistration.
#include <sys/stat.h>

#include <algorithm>

#include "locks.hpp"
#include "process_table.hpp"
#include "qel/base/fs.hpp"
#include "qel/core/base/performance.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/storage/installations.hpp"

namespace qel::core::engine {

namespace fs = std::filesystem;

namespace {

// True when `path` is `root` or lies inside it, judged component by component.
bool is_within(const fs::path& path, const fs::path& root) {
  // The walk stops at the first component that differs or where either path runs out, so `r` at
  // the end means all of `root` was matched. With root `/data/engines`, `/data/engines/a` is
  // inside but `/data/engines-old` is not, which a prefix test on the plain strings would confuse.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

std::string_view state_text(ProcessState state) { return base::record::spelling(state); }

EngineManager::EngineManager(storage::Store store, fs::path logs, fs::path data)
    : store_(std::move(store)),
      logs_(std::move(logs)),
      data_(std::move(data)),
      processes_(std::make_shared<ProcessTable>()) {}

Result<std::vector<BuildCandidate>> EngineManager::discover(const fs::path& path) const {
  return engine::discover(path);
}

// The lock is held until the return, so the check against the managed root, the inspection and the
// store write are one step for others that take the same lock, such as `unregister`.
Result<void> EngineManager::register_build(const fs::path& path) const {
  auto lock = detail::transaction_lock(data_);
  if (!lock) return std::unexpected(lock.error());

  auto resolved = base::fs::canonical(path);
  if (!resolved) return std::unexpected(EngineError::io(resolved.error().io_code()));
  const fs::path& dir = *resolved;
  const fs::path managed_root = data_ / "engines";
  // Both sides are compared in canonical form, otherwise a symlink in either path could make a
  // managed directory look external. The comparison is skipped when the managed root has no
  // readable status, for example before it exists.
  if (base::fs::status(managed_root, true)) {
    auto root = base::fs::canonical(managed_root);
    if (!root) return std::unexpected(EngineError::io(root.error().io_code()));
    if (is_within(dir, *root)) {
      return std::unexpected(
          EngineError::invalid("Managed engine directories cannot be registered as external builds"));
    }
  }
  auto build = inspect(dir, find_sdk_root(dir));
  if (!build) return std::unexpected(build.error());

  // The store gets the binary directory and SDK root that `inspect` reported, not the path the
  // caller gave.
  auto stored = storage::installations::register_installation(store_, build->binary_dir,
                                                              build->sdk_root);
  if (!stored) return std::unexpected(EngineError(std::move(stored).error()));
  return {};
}

Result<std::vector<Installation>> EngineManager::list(const base::Spread& spread) const {
  const performance::Stopwatch whole;
  auto rows = storage::installations::list_with_ownership(store_);
  if (!rows) return std::unexpected(EngineError(std::move(rows).error()));
  const std::uint64_t database_us = whole.elapsed_us();
  const performance::Stopwatch inspection;

  std::vector<Installation> installations;
  installations.reserve(rows->size());
  // The rows are moved from here and not used again. Build and diagnostic start empty; the
  // inspection below fills one or the other.
  for (auto& [record, managed] : *rows)
    installations.push_back({record.id, std::move(record.binary_dir), std::move(record.sdk_root), record.is_default,
                             managed, std::nullopt, std::nullopt});
  // Each inspection is a few dozen file system calls and they are independent, so a
  // caller with a pool shares them out.
  spread(installations.size(), [&installations](std::size_t i) {
    // Calls may run at the same time, so each one touches only the element at its own index.
    // `spread` must finish them all before it returns: the vector is a local captured by reference
    // and is read right after.
    Installation& installation = installations[i];
    std::optional<fs::path> sdk_root;
    if (installation.sdk_root) sdk_root = fs::path(*installation.sdk_root);
    auto build = inspect(installation.binary_dir, sdk_root);
    // A failed inspection does not fail the listing; the entry stays, with the error's text as its
    // diagnostic.
    if (build)
      installation.build = std::move(*build);
    else
      installation.diagnostic = build.error().display();
  });

  performance::emit("engine registry listed",
                    {{"operation", "engine_list"},
                     {"installation_count", std::uint64_t{installations.size()}},
                     {"database_us", database_us},
                     {"inspection_us", inspection.elapsed_us()},
                     {"elapsed_us", whole.elapsed_us()}});
  return installations;
}

Result<void> EngineManager::unregister(std::int64_t id) const {
  auto lock = detail::transaction_lock(data_);
  if (!lock) return std::unexpected(lock.error());
  auto removed = storage::installations::unregister_installation(store_, id);
  if (!removed) return std::unexpected(EngineError(std::move(removed).error()));
  return {};
}

Result<void> EngineManager::set_default(std::int64_t id) const {
  auto changed = storage::installations::set_default_installation(store_, id);
  if (!changed) return std::unexpected(EngineError(std::move(changed).error()));
  return {};
}

// Returns copies made under the table's mutex, so the caller can read them without the lock while
// entries change. They come in the order of the map's keys.
std::vector<ProcessInfo> EngineManager::processes() const {
  std::lock_guard lock(processes_->mutex);
  std::vector<ProcessInfo> copies;
  copies.reserve(processes_->entries.size());
  for (const auto& [_, info] : processes_->entries) copies.push_back(info);
  return copies;
}

}  // namespace qel::core::engine
