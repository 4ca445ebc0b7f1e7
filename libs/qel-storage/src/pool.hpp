// The connection pool behind a `Store`: at most `max_connections` connections, none
// kept open for its own sake, handed out to callers in arrival order.
//
// A caller that finds every connection busy queues; a released connection (or the
// slot of a closed one) goes straight to the oldest waiter, so nobody overtakes a
// waiter. A waiter gives up after the acquire timeout with "pool timed out while
// waiting for an open connection". Before a pooled connection is handed out it is
// checked: one idle for longer than the idle timeout, older than the maximum lifetime
// or left inside a transaction is closed and replaced. The pool is thread-safe; a
// `Lease` belongs to one thread at a time and keeps the pool alive.
//
// A thread holds at most one connection of a pool at a time: a thread that asks for
// a second one while holding the first could wait on itself, and four such threads
// would empty the pool and wait on each other until the acquire timeout. Builds
// without NDEBUG check this on every acquire and abort with "a thread asked for a
// second pooled connection while holding one". A lease counts for the thread that
// acquired it, also after it was moved to another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sqlite.hpp"

namespace qel::storage::detail {

struct PoolOptions {
  std::filesystem::path path;
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds slow_acquire{2'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1'800};
  std::chrono::milliseconds busy_timeout{5'000};
};

class Pool;

// A connection taken from the pool; dropping it hands the connection back.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
      : pool_(std::move(pool)),
        connection_(std::move(connection)),
        holder_(std::this_thread::get_id()) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& connection() const { return *connection_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
  std::thread::id holder_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::expected<Lease, DatabaseError> acquire();
  const PoolOptions& options() const { return options_; }
  // The number of callers queued for a connection right now.
  std::size_t waiting();

 private:
  friend class Lease;

  struct Waiter {
    std::condition_variable ready;
    bool granted = false;
    std::unique_ptr<Connection> connection;  // null with `granted`: open a new one
  };

  // Takes back a connection, or null for a slot whose connection was closed, from the
  // lease of `holder` (none for a slot whose connection could not be opened).
  void release(std::unique_ptr<Connection> connection, std::optional<std::thread::id> holder);
  // Aborts when the calling thread already holds a lease of this pool (checking builds).
  void check_not_holding();
  // Turns a granted slot (and the pooled connection in it, if any) into a lease.
  std::expected<Lease, DatabaseError> hand_out(std::unique_ptr<Connection> connection);
  // Outside a transaction and within its lifetime: fit to go back into the pool.
  bool alive(const Connection& connection, Clock::time_point now) const;
  // Alive and not idle for too long: fit to be handed out.
  bool usable(const Connection& connection, Clock::time_point now) const;

  const PoolOptions options_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Connection>> idle_;  // most recently used at the back
  std::deque<Waiter*> waiters_;                   // oldest first
  std::size_t open_ = 0;                          // connections and slots given out
  std::vector<std::thread::id> holders_;          // the thread of every live lease
};

}  // namespace qel::storage::detail
