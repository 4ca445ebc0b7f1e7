// The global environment of a test program that talks to the test servers: it enters
// the test CA before any test runs, and removes the CA's directory at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "test_server.hpp"

namespace qel::distribution::testing {

class TestCaEnvironment : public ::testing::Environment {
 public:
  // One per process: the CA's directory and certificates, for the tests to read.
  static inline std::filesystem::path dir;
  static inline Certificates certificates;

  // `first` runs before the CA is entered, while the process has no thread yet (the
  // CA trust needs a single-threaded process): the repositories the tests share are
  // generated there.
  explicit TestCaEnvironment(std::string prefix, std::function<void()> first = {})
      : prefix_(std::move(prefix)), first_(std::move(first)) {}

  void SetUp() override {
    if (first_) first_();
    auto ca = enter_test_ca(prefix_);
    dir = ca.dir;
    certificates = ca.certificates;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

 private:
  std::string prefix_;
  std::function<void()> first_;
};

}  // namespace qel::distribution::testing
