// Test helper: the message of a rule's `Invalid` failure, or nothing when it passed.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "qel/distribution/error.hpp"

namespace qel::distribution::test_support {

template <class T>
std::optional<std::string> failure(const std::expected<T, DistributionError>& result) {
  if (result) return std::nullopt;
  EXPECT_EQ(result.error().kind(), DistributionError::Kind::Invalid) << result.error().debug();
  return result.error().message();
}

}  // namespace qel::distribution::test_support
