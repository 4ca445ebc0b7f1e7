#include "qel/storage/store.hpp"

#include <fcntl.h>

#include "qel/base/fs.hpp"
#include "log.hpp"
#include "migrations.hpp"
#include "query.hpp"
#include "store_open.hpp"

namespace qel::storage {

namespace detail {

namespace {

std::int64_t micros(detail::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

Result<Store> open_store(const std::filesystem::path& path, std::int64_t target_version,
                         std::chrono::milliseconds acquire_timeout, std::chrono::milliseconds busy_timeout) {
  const auto start = detail::Clock::now();
  if (!path.is_absolute()) {
    return std::unexpected(StorageError(
        DatabaseError::configuration("the database path is not absolute: " + path.string())));
  }
  detail::PoolOptions pool_options;
  pool_options.path = path;
  pool_options.acquire_timeout = acquire_timeout;
  pool_options.busy_timeout = busy_timeout;
  auto pool = std::make_shared<detail::Pool>(std::move(pool_options));

  // SQLite makes the write-ahead log and its shared-memory index with the mode of the
  // database file, and a shared-memory index another account may open is one it can
  // lock, stopping every write. So a new database file is created here, the
  // launcher's own, before SQLite sees it; an existing one keeps its mode. A failure
  // to create it is left to SQLite's open below, which reports it as it always has.
  (void)base::fs::open_file(path, O_WRONLY | O_CREAT | O_EXCL, base::fs::private_file_mode);

  // The first connection is opened at once, so that a file that cannot be opened or
  // created fails here rather than at the first query.
  {
    auto first = pool->acquire();
    if (!first) return std::unexpected(StorageError(first.error()));
    if (detail::Clock::now() - start > acquire_timeout) {
      return std::unexpected(StorageError(DatabaseError::pool_timed_out()));
    }
  }
  const auto connected = detail::Clock::now();

  {
    auto lease = pool->acquire();
    if (!lease) return std::unexpected(StorageError(lease.error()));
    if (auto migrated = detail::migrate(lease->connection(), target_version); !migrated) {
      return std::unexpected(StorageError(migrated.error()));
    }
  }
  const auto done = detail::Clock::now();
  detail::log::storage_opened(
      {micros(connected - start), micros(done - connected), micros(done - start)});
  return detail::Access::make_store(std::move(pool));
}

}  // namespace detail

Result<Store> Store::open(const std::filesystem::path& path) {
  // The schema of this build, and the waits of the application.
  return detail::open_store(path, detail::migrations().back().version, std::chrono::milliseconds(30'000),
                            std::chrono::milliseconds(5'000));
}

Result<Transaction> Store::begin() const {
  return detail::Access::begin(*this);
}

Transaction::Transaction(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}

Transaction::Transaction(Transaction&&) noexcept = default;

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    rollback();
    lease_ = std::move(other.lease_);
  }
  return *this;
}

Transaction::~Transaction() {
  rollback();
}

void Transaction::rollback() noexcept {
  if (!lease_) return;
  auto& connection = lease_->connection();
  // A failed statement may already have ended the transaction inside SQLite. A failed
  // rollback leaves the connection inside a transaction, and the pool closes it.
  if (!connection.autocommit()) (void)connection.exec("ROLLBACK");
  lease_.reset();
}

Result<void> Transaction::commit() {
  if (!lease_) return detail::transaction_ended();
  auto committed = lease_->connection().exec("COMMIT");
  rollback();
  if (!committed) return std::unexpected(StorageError(committed.error()));
  return {};
}

namespace detail {

Result<Lease> Access::lease(const Store& store) {
  auto lease = store.pool_->acquire();
  if (!lease) return std::unexpected(StorageError(lease.error()));
  return std::move(*lease);
}

Result<Transaction> Access::begin(const Store& store) {
  auto lease = Access::lease(store);
  if (!lease) return std::unexpected(lease.error());
  if (auto begun = lease->connection().exec("BEGIN"); !begun)
    return std::unexpected(StorageError(begun.error()));
  return Transaction(std::make_unique<Lease>(std::move(*lease)));
}

}  // namespace detail


}  // namespace qel::storage
