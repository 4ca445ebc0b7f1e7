// The thin layer over SQLite's C interface: one connection with the launcher's
// settings and a cache of prepared statements, statements with positional binding,
// and typed reading of result rows. A connection is used by one thread at a time
// (the pool hands it out); nothing here is shared.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "qel/storage/error.hpp"

namespace qel::storage::detail {

using Clock = std::chrono::steady_clock;

// The current failure of `db` as the access layer's error, with the extended code.
DatabaseError sqlite_error(sqlite3* db);

// A byte string bound as a BLOB.
struct Blob {
  const void* data;
  std::size_t size;
};

// A result row of a stepped statement. Text columns read NULL as an empty text, so a
// hand-edited row cannot crash a reader; the schema keeps them NOT NULL.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool boolean(int column) const { return int64(column) != 0; }
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::int64_t> optional_int64(int column) const;
  std::string blob(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// A prepared statement borrowed from its connection's cache; dropping it resets the
// statement and clears its bindings, so that it can be used again and holds no
// reference to the caller's values.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), bind_rc_(other.bind_rc_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds `values` to the parameters ?1, ?2, ... in order. The values must outlive the
  // stepping of the statement (they are not copied).
  template <class... Values>
  void bind(const Values&... values) {
    int index = 0;
    (bind_one(++index, values), ...);
  }

  // True when a row is ready, false when the statement has run to its end.
  std::expected<bool, DatabaseError> step();
  Row row() const { return Row(stmt_); }

 private:
  void bind_one(int index, std::nullptr_t);
  void bind_one(int index, std::int64_t value);
  void bind_one(int index, std::string_view value);
  void bind_one(int index, Blob value);
  void bind_one(int index, const std::string& value) { bind_one(index, std::string_view(value)); }
  void bind_one(int index, const char* value) { bind_one(index, std::string_view(value)); }
  template <class T>
  requires(std::is_integral_v<T>) void bind_one(int index, T value) {
    bind_one(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  void bind_one(int index, const std::optional<T>& value) {
    if (value) {
      bind_one(index, *value);
    } else {
      bind_one(index, nullptr);
    }
  }
  void check(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }

  sqlite3_stmt* stmt_;
  sqlite3* db_;
  int bind_rc_ = SQLITE_OK;
};

class Connection {
 public:
  // Opens (creating when missing) the file at the absolute `path` and applies the
  // connection settings: extended result codes, the busy timeout, foreign keys on and
  // the write-ahead journal.
  static std::expected<std::unique_ptr<Connection>, DatabaseError> open(
      const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A cached prepared statement for `sql` (one statement).
  std::expected<Statement, DatabaseError> prepare(std::string_view sql);
  // Runs a script of one or more statements without caching.
  std::expected<void, DatabaseError> exec(const std::string& sql);

  // False while a transaction is open on the connection.
  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
  sqlite3* handle() const { return db_; }

  const Clock::time_point created = Clock::now();
  Clock::time_point last_used = created;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  // Looked up by the statement's text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

}  // namespace qel::storage::detail
