// Test helper of the plugin document tests: a plugin identifier from its text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "qel/distribution/documents/identifiers.hpp"

namespace qel::distribution::test_support {

// A failed parse fails the test (and gives an empty identifier) instead of crashing it.
inline plugin::PluginId id(std::string_view text) {
  auto parsed = plugin::PluginId::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : plugin::PluginId{};
}

}  // namespace qel::distribution::test_support
