// Test support: a URL a test writes out itself, parsed. Header only, over the
// transport's URL and GoogleTest's checks, which the test support library needs neither
// of.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qel/distribution/transport/url.hpp"

namespace qel::distribution::testing {

inline url::Url url_of(const std::string& text) {
  auto url = url::Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value();  // a failure throws, which fails the test instead of crashing it
}

}  // namespace qel::distribution::testing
