/*
 * Moves connections between callers, the idle list and the waiter queue under one mutex. open_
 * counts slots, and a slot stays counted while it passes from a lease to a waiter or to the idle
 * list, which keeps the limit although connections are opened outside the lock.
 */
#include "pool.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "log.hpp"

namespace qel::storage::detail {

namespace {

#ifdef NDEBUG
constexpr bool kCheckHolders = false;
#else
constexpr bool kCheckHolders = true;
#endif

}  // namespace

Lease::~Lease() {
  // A moved-from lease has a null pool_ and returns nothing, so each connection goes back once.
  if (pool_) pool_->release(std::move(connection_), holder_);
}

std::size_t Pool::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// Reads holders_, so the caller must hold mutex_.
void Pool::check_not_holding() {
  if (std::find(holders_.begin(), holders_.end(), std::this_thread::get_id()) == holders_.end())
    return;
  std::fputs("qel-storage: a thread asked for a second pooled connection while holding one\n",
             stderr);
  std::abort();
}

bool Pool::alive(const Connection& connection, Clock::time_point now) const {
  return connection.autocommit() && now - connection.created < options_.max_lifetime;
}

bool Pool::usable(const Connection& connection, Clock::time_point now) const {
  return alive(connection, now) && now - connection.last_used < options_.idle_timeout;
}

std::expected<Lease, DatabaseError> Pool::acquire() {
  const auto start = Clock::now();
  std::unique_lock lock(mutex_);
  if constexpr (kCheckHolders) check_not_holding();
  std::unique_ptr<Connection> connection;
  if (waiters_.empty() && (!idle_.empty() || open_ < options_.max_connections)) {
    if (idle_.empty()) {
      // The slot is claimed before the lock is dropped: with three of four open, two callers
      // arriving together cannot both open a connection.
      ++open_;
    } else {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  } else {
    // The waiter lives on this stack frame while the queue points to it, so it must leave the
    // queue before this function returns: release() pops it on a grant, the timeout path erases
    // it.
    Waiter waiter;
    waiters_.push_back(&waiter);
    const auto deadline = start + options_.acquire_timeout;
    while (!waiter.granted) {
      // A grant can arrive just as the wait times out. It wins, since giving up then would lose
      // the slot it carries.
      if (waiter.ready.wait_until(lock, deadline) == std::cv_status::timeout && !waiter.granted) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        return std::unexpected(DatabaseError::pool_timed_out());
      }
    }
    connection = std::move(waiter.connection);
  }
  lock.unlock();
  auto lease = hand_out(std::move(connection));
  const auto waited = Clock::now() - start;
  if (waited > options_.slow_acquire) {
    log::warn("slow acquire of a database connection",
              std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
  }
  return lease;
}

std::expected<Lease, DatabaseError> Pool::hand_out(std::unique_ptr<Connection> connection) {
  if (connection && !usable(*connection, Clock::now())) connection.reset();
  if (!connection) {
    auto opened = Connection::open(options_.path, options_.busy_timeout);
    if (!opened) {
      // Gives the claimed slot to the next waiter, who tries an open of its own, or lowers open_.
      // No holder is passed because none was recorded yet.
      release(nullptr, std::nullopt);
      return std::unexpected(opened.error());
    }
    connection = std::move(*opened);
  }
  {
    std::lock_guard lock(mutex_);
    holders_.push_back(std::this_thread::get_id());
  }
  return Lease(shared_from_this(), std::move(connection));
}

void Pool::release(std::unique_ptr<Connection> connection, std::optional<std::thread::id> holder) {
  const auto now = Clock::now();
  // A connection still inside a transaction (its rollback failed) or past its lifetime
  // is closed, outside the lock; its slot is passed on like a connection.
  if (connection && !alive(*connection, now)) connection.reset();
  if (connection) connection->last_used = now;
  std::unique_ptr<Connection> expired;
  {
    std::lock_guard lock(mutex_);
    if (holder) holders_.erase(std::find(holders_.begin(), holders_.end(), *holder));
    if (!waiters_.empty()) {
      Waiter* next = waiters_.front();
      waiters_.pop_front();
      // May be null; the waiter then opens a connection in the slot, and open_ stays as it is.
      next->connection = std::move(connection);
      next->granted = true;
      next->ready.notify_one();
      return;
    }
    if (connection) {
      idle_.push_back(std::move(connection));
      // The longest idle connection goes once it has been idle too long.
      if (now - idle_.front()->last_used >= options_.idle_timeout) {
        // expired is declared outside the locked block, so the connection closes after the mutex
        // is released.
        expired = std::move(idle_.front());
        idle_.pop_front();
        --open_;
      }
    } else {
      --open_;
    }
  }
}

}  // namespace qel::storage::detail
