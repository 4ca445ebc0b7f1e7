// The connection pool's checks before it hands out a pooled connection.
#include "../src/pool.hpp"

#include <thread>

#include "fixture.hpp"

namespace qel::storage::test {
namespace {

using namespace std::chrono_literals;

// The tests tell connections apart by their creation time: equal times mean the pool handed out
// the same connection again, different times mean it opened another.
class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<detail::Pool> pool(std::chrono::seconds idle, std::chrono::seconds lifetime) {
    detail::PoolOptions options;
    options.path = dir_.path() / "launcher.sqlite3";
    options.idle_timeout = idle;
    options.max_lifetime = lifetime;
    return std::make_shared<detail::Pool>(options);
  }
  // The lease ends on return, which gives the connection back, so a second call can receive the
  // same one.
  static detail::Clock::time_point born(const std::shared_ptr<detail::Pool>& pool) {
    auto lease = pool->acquire();
    if (!lease) abandon(std::source_location::current(), lease.error().display());
    return lease->connection().created;
  }

  TempDir dir_;
};

TEST_F(PoolTest, AHealthyConnectionIsReused) {
  auto p = pool(600s, 1800s);
  const auto first = born(p);
  EXPECT_EQ(born(p), first);
}

TEST_F(PoolTest, IdleOrOldConnectionsAreReplaced) {
  // Each pool sets one limit to zero and keeps the other long, so each pass exercises one reason
  // for replacement.
  for (auto p : {pool(0s, 1800s), pool(600s, 0s)}) {
    const auto first = born(p);
    // The pause lets the connection's age pass zero and keeps the two creation times apart.
    std::this_thread::sleep_for(2ms);
    EXPECT_NE(born(p), first);
  }
}

TEST_F(PoolTest, AConnectionLeftInsideATransactionIsNotHandedOutAgain) {
  auto p = pool(600s, 1800s);
  detail::Clock::time_point first;
  {
    auto lease = p->acquire();
    ASSERT_TRUE(lease);
    first = lease->connection().created;
    ASSERT_TRUE(lease->connection().exec("BEGIN IMMEDIATE"));
  }
  auto lease = p->acquire();
  ASSERT_TRUE(lease);
  EXPECT_NE(lease->connection().created, first);
  // SQLite reports autocommit only outside a transaction, so the replacement starts clean.
  EXPECT_TRUE(lease->connection().autocommit());
  // The write lock of the abandoned transaction went with its connection.
  EXPECT_TRUE(lease->connection().exec("BEGIN IMMEDIATE"));
  EXPECT_TRUE(lease->connection().exec("ROLLBACK"));
}

}  // namespace
}  // namespace qel::storage::test
