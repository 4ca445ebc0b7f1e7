#include "qel/core/base/module_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "qel/base/error.hpp"
#include "qel/core/base/blocking_pool.hpp"
#include "qel/distribution/error.hpp"
#include "qel/storage/error.hpp"

namespace qel::core {
namespace {

using errors::ErrorCode;

// A module that wraps an I/O error and another module error, with a refusal and a
// worker of its own.
using Inner = ModuleError<distribution::DistributionError, OwnFailure<"inner refused: ", ErrorCode::Blocked>>;
using Outer =
    ModuleError<base::IoError, Inner, OwnFailure<"outer refused: ", ErrorCode::InvalidInput>,
                WorkerFailure<"outer worker failed: ">>;

// Only what a module lists converts into it; the store's error is not listed here.
static_assert(std::is_convertible_v<base::IoError, Outer>);
static_assert(std::is_convertible_v<Inner, Outer>);
static_assert(!std::is_convertible_v<storage::StorageError, Outer>);
static_assert(!std::is_convertible_v<distribution::DistributionError, Outer>);
static_assert(std::is_convertible_v<TaskFailure, Outer>);
static_assert(!std::is_convertible_v<TaskFailure, Inner>);

std::error_code os(int value) { return {value, std::system_category()}; }

TEST(ModuleError, AWrappedErrorShowsItsTextCauseAndCodeThroughEveryLayer) {
  const auto missing = distribution::DistributionError::io(os(ENOENT), "No such file or directory");
  ASSERT_TRUE(missing.source());
  const Outer outer = Inner(missing);
  EXPECT_EQ(outer.index(), 1u);
  ASSERT_NE(outer.get<Inner>(), nullptr);
  EXPECT_EQ(outer.get<base::IoError>(), nullptr);
  EXPECT_EQ(outer.display(), missing.display());
  EXPECT_EQ(outer.source(), missing.source());
  EXPECT_EQ(outer.code(), ErrorCode::NotFound);

  // A lock held elsewhere: "busy", decided by the errno and not by the text.
  const Outer held = base::IoError(os(EWOULDBLOCK), "Resource temporarily unavailable");
  EXPECT_EQ(held.display(), "Resource temporarily unavailable");
  EXPECT_EQ(held.source(), std::nullopt);
  EXPECT_EQ(held.code(), ErrorCode::Busy);
}

TEST(ModuleError, OwnFailuresCarryTheirPrefixAndCode) {
  const Outer refused = Inner(OwnFailure<"inner refused: ", ErrorCode::Blocked>{"in use"});
  EXPECT_EQ(refused.display(), "inner refused: in use");
  EXPECT_EQ(refused.source(), std::nullopt);
  EXPECT_EQ(refused.code(), ErrorCode::Blocked);

  const Outer invalid = OwnFailure<"outer refused: ", ErrorCode::InvalidInput>{"no"};
  EXPECT_EQ(invalid.display(), "outer refused: no");
  EXPECT_EQ(invalid.code(), ErrorCode::InvalidInput);
  EXPECT_NE(invalid, refused);
}

TEST(ModuleError, AFailedPoolTaskIsTheCallersWorkerFailure) {
  BlockingPool pool(1);
  auto failed = pooled<Outer>(pool, []() -> int { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().index(), 3u);
  EXPECT_EQ(failed.error().display(), "outer worker failed: disk gone");
  EXPECT_EQ(failed.error().source(), "disk gone");
  EXPECT_EQ(failed.error().code(), ErrorCode::Internal);

  // Work that fails with the caller's error is answered as it is, not nested.
  auto joined = pooled(pool, []() -> std::expected<int, Outer> {
    return std::unexpected(base::IoError(os(EACCES)));
  });
  static_assert(std::is_same_v<decltype(joined), std::expected<int, Outer>>);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().code(), ErrorCode::PermissionDenied);

  // Any other result is the value of the answer.
  auto nested = pooled<Outer>(pool, [] { return std::expected<int, Inner>(7); });
  static_assert(std::is_same_v<decltype(nested), std::expected<std::expected<int, Inner>, Outer>>);
  ASSERT_TRUE(nested);
  EXPECT_EQ(**nested, 7);
}

}  // namespace
}  // namespace qel::core
