#include "qel/storage/settings.hpp"
#include <gtest/gtest.h>
TEST(Store, Opens) {
  auto s = qel::storage::Store::open("/tmp/qel-storage-smoke.sqlite3");
  ASSERT_TRUE(s) << s.error().display();
  auto t = qel::storage::settings::get(*s);
  ASSERT_TRUE(t) << t.error().display();
}
