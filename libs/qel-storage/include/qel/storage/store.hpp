// Store: the one gateway to the launcher's SQLite database ("launcher.sqlite3").
//
// `Store::open` opens or creates the file at an absolute path, migrates it to the
// current schema (nine embedded migrations) and returns a handle. A `Store` is a
// cheap copyable handle on one shared connection pool; the pool closes when the last
// copy (and the last transaction taken from it) is gone.
//
// Every query of the system is a free function of one module per table family,
// taking the store as its first argument: `settings`, `installations`, `projects`,
// `installation_jobs`, `removal_jobs`, `download_jobs` and `support`. Functions are
// named after what they do (`projects::import_project`, `download_jobs::claim_download`),
// except that the listing of a table and the lookup of one row by id are
// `<module>::list` and `<module>::get` (the settings row: `settings::get`).
//
// Concurrency model: there is no worker thread per connection. Every function runs
// on the calling thread, blocking: it takes a connection from the pool, runs its one
// statement or its one transaction on it and hands it back. The pool holds at most 4
// connections; a caller that finds all of them busy waits its turn in arrival order
// for up to 30 seconds, then fails with "pool timed out while waiting for an open
// connection". Callers that must not block (an event loop) run store calls on their
// blocking pool. `Store` and every function here are safe to use from several threads
// at once; a `Transaction` belongs to one thread at a time.
//
// A thread holds at most one pooled connection at a time: no store function is called
// while the same thread holds an open `Transaction` (it would need a second connection,
// and four threads doing so would empty the pool and wait on each other). Builds
// without NDEBUG abort on such a call. Every function here keeps to this itself.
//
// A transaction holds its connection and, from its first write, SQLite's write lock,
// which stalls every other writer of the database. It is therefore held for its
// statements only, never across file work, a transfer or any other wait: a journaled
// operation writes its journal row (one call), does its file work with no transaction
// open, then records the outcome in one short transaction (one call, such as
// `installation_jobs::complete_installation`).
//
// Each connection: write-ahead journal, foreign keys on, busy timeout 5 s (a statement
// meeting SQLite's write lock waits up to 5 s, then fails with the locked error).
// Nothing here retries or logs a failed query; the callers decide.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "qel/storage/error.hpp"

namespace qel::storage {

namespace detail {
class Pool;
class Lease;
struct Access;
}  // namespace detail

template <class T>
using Result = std::expected<T, StorageError>;

// One open transaction on one pooled connection, begun with a plain (deferred) BEGIN.
// It ends with `commit`; dropped uncommitted (an error path, an early return) it rolls
// back, and nothing of it remains.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  // Commits; on failure the transaction is rolled back. Afterwards the transaction
  // is closed either way and its connection is back in the pool.
  Result<void> commit();

 private:
  friend struct detail::Access;
  explicit Transaction(std::unique_ptr<detail::Lease> lease);
  void rollback() noexcept;

  std::unique_ptr<detail::Lease> lease_;
};

class Store {
 public:
  // Opens or creates the database at `path` (which must be absolute), migrates it to
  // the current version and logs the "storage initialization completed" event. Any
  // migration failure is `StorageError::Migration` and leaves nothing applied of the
  // failing migration; every other failure is `StorageError::Database`.
  static Result<Store> open(const std::filesystem::path& path);

  // Begins a transaction for the functions that run on a caller's transaction
  // (`installations::insert_managed`). Commit it before any file work and before any
  // other store call on this thread.
  Result<Transaction> begin() const;

 private:
  friend struct detail::Access;
  explicit Store(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace qel::storage
