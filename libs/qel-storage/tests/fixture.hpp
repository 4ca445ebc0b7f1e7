// Test fixture of the storage tests: a fresh directory with a real database file,
// the store opened on it, and a raw SQLite connection on the same file for planting
// rows the store would never write and for reading what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/storage/store.hpp"
#include "storage_testing.hpp"
#include "support.hpp"

namespace qel::storage::test {

// The helpers below never dereference what is not there: they record a failure at
// the caller's line and end the test by throwing, which GoogleTest reports as a failed
// test rather than a crash. They are for the test's own thread; a thread started by a
// test keeps its results for the test's thread to check.

[[noreturn]] inline void abandon(const std::source_location& where, const std::string& what) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << what;
  throw std::runtime_error(what);
}

// The value of a result that must succeed; a failure fails the test with its text.
template <class T>
T ok(Result<T> result, const std::source_location& where = std::source_location::current()) {
  if (!result) abandon(where, "unexpected storage error: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The value of an optional that must hold one.
template <class T>
T some(std::optional<T> value,
       const std::source_location& where = std::source_location::current()) {
  if (!value) abandon(where, "unexpected empty value");
  return std::move(*value);
}

// The display text of a result that must fail.
template <class T>
std::string failure(const Result<T>& result,
                    const std::source_location& where = std::source_location::current()) {
  if (result) abandon(where, "unexpected success");
  return result.error().display();
}

// Whether `condition` holds within `limit`, polled without sleeping: for waiting until
// another thread has reached a state that the store reports.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Threads that each hold one open transaction of a store until released, so that a
// test can fill the pool while every thread holds at most one connection.
class Holders {
 public:
  Holders(const Store& store, int count) : release_(static_cast<std::size_t>(count), false) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, store, i] {
        auto transaction = store.begin();
        std::unique_lock lock(mutex_);
        if (!transaction) failed_ = true;
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return release_[static_cast<std::size_t>(i)]; });
        lock.unlock();
        { auto dropped = std::move(transaction); }
        lock.lock();
        --holding_;
        changed_.notify_all();
      });
      // One at a time, so that the holders arrive in order.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return holding_ == i + 1; });
    }
  }
  ~Holders() {
    while (released_ < release_.size()) release_one();
    for (auto& thread : threads_) thread.join();
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // Whether every holder got its transaction.
  bool all_holding() {
    std::lock_guard lock(mutex_);
    return !failed_;
  }
  // Ends the transaction of the latest holder still holding and returns once its
  // connection is back in the pool.
  void release_one() {
    std::unique_lock lock(mutex_);
    const std::size_t next = release_.size() - 1 - released_++;
    const int before = holding_;
    release_[next] = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return holding_ == before - 1; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> release_;
  std::size_t released_ = 0;
  int holding_ = 0;
  bool failed_ = false;
  std::vector<std::thread> threads_;
};

inline constexpr const char* kRowNotFound =
    "database operation failed: no rows returned by a query that expected to return at least one "
    "row";

using distribution::testing::TempDir;

// A plain connection with foreign keys on, as the store's are.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("raw open failed");
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA foreign_keys = ON");
  }
  ~Raw() { sqlite3_close_v2(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("raw exec failed: " + text + " in " + sql);
    }
  }
  // The first column of the first row as text ("NULL" for NULL, "" for no row).
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("raw prepare failed: ") + sqlite3_errmsg(db_));
    }
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* value = sqlite3_column_text(stmt, 0);
      out = value == nullptr ? "NULL" : reinterpret_cast<const char*>(value);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::int64_t count(const std::string& sql) { return std::stoll(text(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

// A fresh database file, opened and migrated.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : file_(dir_.path() / "launcher.sqlite3"), store_(ok(Store::open(file_))) {}

  Raw raw() const { return Raw(file_); }

  TempDir dir_;
  std::filesystem::path file_;
  Store store_;
};

}  // namespace qel::storage::test
