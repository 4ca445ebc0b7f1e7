// Test fixture of the storage tests: a fresh directory with a real database file,
// the store opened on it, and a raw SQLite connection on the same file for planting
// rows the store would never write and for reading what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "qel/storage/store.hpp"
#include "qel/storage/testing.hpp"

namespace qel::storage::test {

// The value of a result that must succeed; a failure fails the test with its text.
template <class T>
T ok(Result<T> result) {
  if (!result) throw std::runtime_error("unexpected storage error: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The display text of a result that must fail.
template <class T>
std::string failure(const Result<T>& result) {
  if (result) throw std::runtime_error("unexpected success");
  return result.error().display();
}

inline constexpr const char* kRowNotFound =
    "database operation failed: no rows returned by a query that expected to return at least one "
    "row";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-storage-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
