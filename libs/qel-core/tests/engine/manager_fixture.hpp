// A fresh application layout for engine manager tests: a data directory with a real
// database file, a logs directory, and the manager over them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "fake_build.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/storage/store.hpp"

namespace qel::core::engine::test {

// The value of a result that must succeed; a failure fails the test with its text.
template <class T>
T ok(Result<T> result) {
  if (!result) throw std::runtime_error("unexpected engine error: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline constexpr const char* kRowNotFound =
    "database operation failed: no rows returned by a query that expected to return at least one "
    "row";

// An advisory lock the test holds, as another process would.
class ForeignLock {
 public:
  ForeignLock(const fs::path& path, int operation) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    acquired_ = fd_ >= 0 && ::flock(fd_, operation | LOCK_NB) == 0;
    error_ = acquired_ ? 0 : errno;
  }
  ~ForeignLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool acquired() const { return acquired_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  bool acquired_ = false;
  int error_ = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    fs::create_directories(logs());
    auto store = storage::Store::open(data() / "launcher.sqlite3");
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    manager_.emplace(*store_, logs(), data());
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path logs() const { return tmp_ / "data" / "logs"; }
  EngineManager& manager() { return *manager_; }
  const storage::Store& store() const { return *store_; }
  fs::path transaction_lock_path() const { return data() / "installation-transactions.lock"; }
  fs::path lease_path(std::int64_t id) const {
    return data() / "engine-leases" / (std::to_string(id) + ".lock");
  }

  TempDir tmp_;
  std::optional<storage::Store> store_;
  std::optional<EngineManager> manager_;
};

}  // namespace qel::core::engine::test
